// quorvel-monitor against a private manager: what a call made with tolvane
// looks like to it, a watch limited to one name, JSON lines, a monitor that
// stops reading, a user the manager refuses, and the manager going away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "tests/support/process_harness.h"

namespace {

using std::chrono::milliseconds;
using tolvane::testing::asUser;
using tolvane::testing::ChildProcess;
using tolvane::testing::CommandResult;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::readLines;
using tolvane::testing::runCommand;
using tolvane::testing::TestService;
using tolvane::testing::waitUntil;

// The uid that calls and refused monitors run as; the expected lines spell it out as both
// uid=65534 and gid=65534, and the policy file lists it under users, so changing it means changing
// those strings too.
constexpr uid_t kOtherUser = 65534;

// A line without what changes from run to run: the time, the latency.
std::string shape(const std::string& line) {
  // Drops the first run of non-space characters and the space after it, then rewrites any latency:
  // "T call #1 latency=153us" becomes "call #1 latency=Lus". The regexes are static so they are
  // compiled once.
  static const std::regex time("^\\S+ ");
  static const std::regex latency("latency=[0-9]+us");
  return std::regex_replace(std::regex_replace(line, time, ""), latency, "latency=Lus");
}

// Each test gets its own PrivateServiceManager, built before SetUp runs; the second constructor
// lets a subclass pass the manager's arguments.
class Monitor : public ::testing::Test {
 protected:
  Monitor() = default;
  explicit Monitor(const std::vector<std::string>& managerArgs) : manager_(managerArgs) {}

  void SetUp() override {
    // Tests run the monitor and tolvane through asUser as other users, which needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch and to call as another user";
    ASSERT_TRUE(manager_.started()) << manager_.log();
    // The other user's monitor and tool must reach the socket inside this directory.
    ASSERT_EQ(::chmod(manager_.dir().path().c_str(), 0755), 0);
  }

  // Starts quorvel-monitor with the arguments, its output in a file; returns
  // once the manager has attached it.
  std::unique_ptr<ChildProcess> startMonitor(const std::vector<std::string>& args, uid_t uid = 0) {
    std::vector<std::string> argv =
        asUser(uid, {tolvane::testing::monitorPath(), "--socket", manager_.socketPath()});
    argv.insert(argv.end(), args.begin(), args.end());
    // Counting attachments already in the log before starting, then waiting for the count to grow,
    // keeps an earlier monitor's line from satisfying the wait: with one "monitor attached"
    // already logged, it waits for two.
    const size_t attachedBefore = count(manager_.log(), "monitor attached");
    auto monitor = std::make_unique<ChildProcess>(argv, tolvane::testing::EnvChanges{}, output());
    // EXPECT rather than ASSERT, so the monitor is still returned to the test and later killed
    // with it.
    EXPECT_TRUE(waitUntil([&] {
      return count(manager_.log(), "monitor attached") > attachedBefore;
    })) << manager_.log();
    return monitor;
  }

  // Runs tolvane as uid; returns its pid (the shell's, which becomes the tool).
  std::string call(uid_t uid, const std::vector<std::string>& words) {
    // The shell prints its own pid and then execs the tool with "$0" as the tool path and "$@" as
    // the words, so the printed pid is the tool's own pid, the one the monitor shows as pid=.
    std::vector<std::string> argv =
        asUser(uid, {"/bin/sh", "-c", "echo $$; exec \"$0\" \"$@\"", tolvane::testing::toolPath()});
    argv.insert(argv.end(), words.begin(), words.end());
    const CommandResult result = runCommand(argv, manager_.env());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Only the first output line is the pid; without a newline, find gives npos and the whole
    // output is returned.
    return result.out.substr(0, result.out.find('\n'));
  }

  // Waits for at least atLeast lines but returns all of them, so tests check the exact size
  // themselves.
  std::vector<std::string> lines(size_t atLeast) {
    EXPECT_TRUE(waitUntil([&] { return readLines(output()).size() >= atLeast; }))
        << tolvane::testing::readFile(output());
    return readLines(output());
  }

  static size_t count(const std::string& text, const std::string& piece) {
    size_t found = 0;
    // The search restarts one past each hit, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      ++found;
    }
    return found;
  }

  static void stopCleanly(ChildProcess& monitor, int signalNumber) {
    monitor.signal(signalNumber);
    // A monitor killed by a signal, or still running after five seconds, fails WIFEXITED; one that
    // exits must exit 0.
    const int status = monitor.wait(milliseconds(5000));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::string output() const { return manager_.dir().file("monitor.out"); }

  PrivateServiceManager manager_;
};

TEST_F(Monitor, ShowsACallOfTolvaneWithItsCallerRequestAndReply) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  // No names, so every call through the manager is watched.
  const auto monitor = startMonitor({});
  const std::string pid = call(kOtherUser, {"call", "alpha", "3", "i32", "7", "s16", "hi"});
  // Two calls and two replies: tolvane's interface query comes first, then the call itself.
  std::vector<std::string> shown = lines(4);
  for (std::string& line : shown) line = shape(line);
  // All four lines share the caller's fields, because the same process makes both calls through
  // handle 1.
  const std::string caller = " uid=65534 gid=65534 pid=" + pid + " service=alpha handle=1 ";
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "call #1" + caller + "code=1598968902 flags=0 Parcel()",
                       "reply #1" + caller +
                           "code=1598968902 flags=0 status=0 (ok) latency=Lus "
                           "Parcel(s16 \"quorvel.test.ITest\")",
                       "call #2" + caller +
                           "code=3 flags=0 Parcel(token \"quorvel.test.ITest\", i32 7, s16 \"hi\")",
                       "reply #2" + caller +
                           "code=3 flags=0 status=0 (ok) latency=Lus Parcel(i32 7, s16 \"hi\")",
                   }));
  stopCleanly(*monitor, SIGINT);
}

TEST_F(Monitor, NamesAHandleInAParcelOnceItHasSeenItCalledByName) {
  TestService alpha(manager_, {"alpha"});
  TestService beta(manager_, {"beta"});
  ASSERT_TRUE(alpha.started() && beta.started());
  const auto monitor = startMonitor({});
  // A client in the test process itself, so the handles it holds and passes are known to the test.
  const auto client = quorvel::connectServiceManager(manager_.socketPath().c_str());
  ASSERT_NE(client, nullptr);
  const auto alphaObject = client->lookupService(quorvel::String16("alpha"));
  const auto betaObject = client->lookupService(quorvel::String16("beta"));
  ASSERT_TRUE(alphaObject != nullptr && betaObject != nullptr);
  quorvel::Parcel carrying;
  // Written once and sent twice; only what the monitor has seen in between differs.
  ASSERT_EQ(carrying.writeStrongBinder(betaObject), quorvel::kOk);
  // beta's handle, before and after the monitor has seen beta called.
  ASSERT_EQ(alphaObject->invoke(5, carrying, nullptr, 0), quorvel::kOk);
  ASSERT_EQ(betaObject->invoke(6, quorvel::Parcel(), nullptr, 0), quorvel::kOk);
  ASSERT_EQ(alphaObject->invoke(5, carrying, nullptr, 0), quorvel::kOk);
  // No interface queries here: alpha's two calls and replies are shown[0], [1], [4] and [5], and
  // beta's call and reply are [2] and [3].
  std::vector<std::string> shown = lines(6);
  ASSERT_EQ(shown.size(), 6u);
  // The handle number is given by the manager to this process, so it is read back, not fixed.
  const std::string handle = std::to_string(betaObject->handle());
  EXPECT_TRUE(shown[0].ends_with(" Parcel(object " + handle + ")")) << shown[0];
  EXPECT_TRUE(shown[4].ends_with(" Parcel(object " + handle + ") objects: " + handle + "=\"beta\""))
      << shown[4];
  stopCleanly(*monitor, SIGTERM);
}

TEST_F(Monitor, WatchingANameShowsOnlyTheCallsToItsService) {
  TestService alpha(manager_, {"alpha"});
  TestService beta(manager_, {"beta"});
  ASSERT_TRUE(alpha.started() && beta.started());
  // gamma has no service; watching it alongside beta does not stop the monitor from attaching.
  const auto monitor = startMonitor({"beta", "gamma"});
  call(0, {"call", "alpha", "1"});
  call(0, {"call", "beta", "2"});
  // If alpha's four lines were shown, they would come before beta's and the size check would fail.
  const std::vector<std::string> shown = lines(4);
  ASSERT_EQ(shown.size(), 4u);
  for (const std::string& line : shown) EXPECT_NE(line.find(" service=beta "), std::string::npos);
  // shown[2] is beta's call after its interface query.
  EXPECT_NE(shown[2].find(" code=2 "), std::string::npos);
  stopCleanly(*monitor, SIGTERM);
}

TEST_F(Monitor, JsonLinesParse) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  const auto monitor = startMonitor({"--json"});
  // A quote and a newline in the string check that the JSON escaping round-trips.
  call(0, {"call", "alpha", "5", "s16", "say \"hi\"\n"});
  ASSERT_EQ(lines(4).size(), 4u);
  // Calls carry no status, so e.get gives None; calls carry request and replies carry reply.
  const CommandResult parsed =
      runCommand({"/usr/bin/python3", "-c",
                  "import json, sys\n"
                  "for line in open(sys.argv[1]):\n"
                  "    e = json.loads(line)\n"
                  "    print(e['event'], e['call'], e['service'], e['code'], e['uid'],\n"
                  "          e.get('status'), e.get('request', e.get('reply')))\n",
                  output()});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
  EXPECT_EQ(
      parsed.out,
      "call 1 alpha 1598968902 0 None Parcel()\n"
      "reply 1 alpha 1598968902 0 0 Parcel(s16 \"quorvel.test.ITest\")\n"
      "call 2 alpha 5 0 None Parcel(token \"quorvel.test.ITest\", s16 \"say \\\"hi\\\"\\n\")\n"
      "reply 2 alpha 5 0 0 Parcel(s16 \"say \\\"hi\\\"\\n\")\n");
  stopCleanly(*monitor, SIGINT);
}

TEST_F(Monitor, AStoppedMonitorLosesCopiesWithoutSlowingCallersAndIsToldHowMany) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  const auto monitor = startMonitor({});
  // The stopped monitor reads nothing, so its queue fills while calls go on.
  monitor->signal(SIGSTOP);
  // Each run is an interface query and a call of 200 KB echoed back: four
  // copies, 400 KB, far more than the monitor's queue over all the runs.
  const std::string big(100000, 'x');
  constexpr int kRuns = 25;
  for (int run = 0; run < kRuns; ++run) {
    const auto started = std::chrono::steady_clock::now();
    call(0, {"call", "alpha", "1", "s16", big});
    // Each call must finish within two seconds while the monitor is stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000)) << run;
  }
  monitor->signal(SIGCONT);
  // A last call with code 9 marks the end: once its reply is shown, every earlier copy has been
  // shown or counted.
  call(0, {"call", "alpha", "9"});
  const auto finished = [&] {
    const std::vector<std::string> shown = readLines(output());
    // The leading space skips the time at the start of each line.
    return !shown.empty() && shown.back().find(" reply ") != std::string::npos &&
           shown.back().find(" code=9 ") != std::string::npos;
  };
  ASSERT_TRUE(waitUntil(finished, milliseconds(10000))) << manager_.log();
  // Every copy is either shown or counted as lost, and the count comes
  // before the first copy that got through after the loss.
  const std::vector<std::string> shown = readLines(output());
  static const std::regex lostLine("^\\S+ lost ([0-9]+) events: the monitor fell behind$");
  size_t lost = 0;
  size_t copies = 0;
  for (const std::string& line : shown) {
    std::smatch match;
    if (std::regex_match(line, match, lostLine)) {
      lost += std::stoul(match[1]);
    } else {
      ++copies;
    }
  }
  EXPECT_GT(lost, 0u);
  // Four copies per run, the interface query and the call with their replies, plus four for the
  // last call: 4 × 26 = 104.
  EXPECT_EQ(copies + lost, 4u * (kRuns + 1));
  // The manager must keep the slow monitor attached rather than dropping it.
  EXPECT_EQ(manager_.log().find("dropped pid " + std::to_string(monitor->pid())),
            std::string::npos);
  stopCleanly(*monitor, SIGINT);
}

TEST_F(Monitor, AnotherUserIsRefused) {
  // Without a policy, another user may not watch even a single name; nothing reaches stdout.
  const CommandResult refused = runCommand(asUser(
      kOtherUser, {tolvane::testing::monitorPath(), "--socket", manager_.socketPath(), "alpha"}));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "quorvel-monitor: monitor refused: permission denied\n");
}

TEST_F(Monitor, SaysWhyAManagerCannotBeReached) {
  // A path in the manager's directory where no socket was created.
  const std::string missing = manager_.dir().file("none.sock");
  const CommandResult result =
      runCommand({tolvane::testing::monitorPath(), "--socket", missing, "--json"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "quorvel-monitor: cannot reach the service manager: no socket at " + missing + "\n");
}

TEST_F(Monitor, SaysSoAndFailsWhenTheManagerGoesAway) {
  const auto monitor = startMonitor({});
  // The monitor must notice the manager is gone and exit 1, leaving only this message in its
  // output.
  ASSERT_EQ(::kill(manager_.pid(), SIGTERM), 0);
  const int status = monitor->wait(milliseconds(5000));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(tolvane::testing::readFile(output()),
            "quorvel-monitor: the service manager at " + manager_.socketPath() + " went away\n");
}

// Calls and registrations are open; uid 65534 may watch "alpha" alone, and
// calls to "alpha" with code 3 are refused.
class MonitorUnderPolicy : public Monitor {
 protected:
  // The policy path is computed while the base class is constructed, so the file exists before the
  // manager starts.
  MonitorUnderPolicy() : Monitor({"--policy", policyFile()}) {}

  static std::string policyFile() {
    // Static, so every test of this fixture writes the same file in one directory kept for the
    // whole run.
    static const tolvane::testing::TempDir directory;
    const std::string path = directory.file("policy.toml");
    std::ofstream(path) << "[[rule]]\neffect = \"deny\"\nactions = [\"call\"]\n"
                           "names = [\"alpha\"]\ncodes = [3]\n\n"
                           "[[rule]]\neffect = \"allow\"\nactions = [\"register\", \"call\"]\n\n"
                           "[[rule]]\neffect = \"allow\"\nactions = [\"monitor\"]\n"
                           "users = [65534]\nnames = [\"alpha\"]\n";
    return path;
  }
};

TEST_F(MonitorUnderPolicy, AnotherUserWatchesTheNameItMaySeeIncludingCallsThePolicyRefused) {
  // This user may only watch "alpha", so a watch of everything is refused.
  const CommandResult everything = runCommand(
      asUser(kOtherUser, {tolvane::testing::monitorPath(), "--socket", manager_.socketPath()}));
  EXPECT_EQ(everything.exitCode, 1);
  EXPECT_EQ(everything.err, "quorvel-monitor: monitor refused: permission denied\n");

  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  // Watching alpha alone is within what the policy allows this user.
  const auto monitor = startMonitor({"alpha"}, kOtherUser);
  // Root may call anything: the refused caller is another user.
  const CommandResult refused = runCommand(
      asUser(kOtherUser, {tolvane::testing::toolPath(), "call", "alpha", "3", "i32", "5"}),
      manager_.env());
  EXPECT_EQ(refused.err, "tolvane: Transaction failed: permission denied (-1)\n");
  // The interface query and its reply, then the refused call and its reply.
  const std::vector<std::string> shown = lines(4);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_NE(shown[2].find(" call #2 uid=65534 "), std::string::npos) << shown[2];
  EXPECT_NE(shown[2].find(" code=3 flags=0 Parcel(token \"quorvel.test.ITest\", i32 5)"),
            std::string::npos)
      << shown[2];
  EXPECT_NE(shown[3].find(" reply #2 "), std::string::npos) << shown[3];
  // The monitor shows the refused call with the status the caller received.
  EXPECT_NE(shown[3].find(" status=-1 (permission denied) "), std::string::npos) << shown[3];
  // The service never saw the refused call, only the interface query.
  EXPECT_EQ(alpha.transactions(),
            (std::vector<std::string>{"alpha code=1598968902 flags=0 Parcel()"}));
  stopCleanly(*monitor, SIGTERM);
}

}  // namespace
