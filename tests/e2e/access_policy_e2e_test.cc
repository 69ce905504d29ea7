// The daemon's access policy across real processes and users: a private
// manager started with --policy, quorvel-test-service and tolvane run as
// uids 65534 and 65533, what each is allowed and refused, a reserved name
// freed by a killed owner, SIGHUP reloading the file, and a file that stops
// the daemon at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_harness.h"

namespace {

using tolvane::testing::asUser;
using tolvane::testing::CommandResult;
using tolvane::testing::milliseconds;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::ServiceAsUser;
using tolvane::testing::TempDir;

// The policies name this uid as the user "nobody", so the daemon must resolve that name to 65534
// on the test host.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

// Replaces the file in one step, so the daemon never reads half of it.
void writePolicy(const std::string& path, const std::string& text) {
  // The staged file sits beside the target, so rename replaces the file in one step. The temporary
  // ofstream is destroyed at the end of its statement, which flushes and closes it before the
  // rename.
  const std::string staged = path + ".new";
  std::ofstream(staged) << text;
  ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
}

class AccessPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Impersonating other uids and chmod-ing another process's files need an effective uid of 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  }

  // Starts the manager with the policy text as its --policy file.
  void startManager(const std::string& policy) {
    writePolicy(policyPath_, policy);
    manager_ =
        std::make_unique<PrivateServiceManager>(std::vector<std::string>{"--policy", policyPath_});
    // On failure only this helper returns; tests check later steps against manager_, which can
    // then be null.
    ASSERT_TRUE(manager_->started());
  }

  // Runs the command-line tool as uid in the manager's environment, so it talks to this private
  // daemon.
  CommandResult toolAs(uid_t uid, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {tolvane::testing::toolPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return tolvane::testing::runCommand(asUser(uid, argv), manager_->env());
  }

  // A daemon started on the policy file, for the files it must refuse.
  CommandResult startOnPolicyFile() const {
    return tolvane::testing::runCommand({tolvane::testing::serviceManagerPath(), "--socket",
                                         policyDir_.file("manager.sock"), "--policy", policyPath_},
                                        {}, milliseconds(10000));
  }

  // Polls the manager's log, because denials and reloads are logged asynchronously after the
  // client's command returns.
  bool logShows(const std::string& text, milliseconds timeout = milliseconds(5000)) {
    return tolvane::testing::waitUntil(
        [&] { return manager_->log().find(text) != std::string::npos; }, timeout);
  }

  TempDir policyDir_;
  // Declared after policyDir_ because members are initialized in declaration order and this one
  // reads the directory.
  const std::string policyPath_ = policyDir_.file("policy.toml");
  std::unique_ptr<PrivateServiceManager> manager_;
};

constexpr const char* kPermissionDenied = "tolvane: Transaction failed: permission denied (-1)\n";

// The deny for uid 65533 comes before the catch-all allow for calls, and the test expects the deny
// to win for that user. Registration is open only to "nobody" and only for names matching
// "open.*".
TEST_F(AccessPolicyTest, AllowsAndRefusesRegistrationsAndCallsAsItsRulesSay) {
  startManager(
      "[[rule]]\n"
      "effect = \"allow\"\n"
      "actions = [\"register\"]\n"
      "users = [\"nobody\"]\n"
      "names = [\"open.*\"]\n"
      "\n"
      "[[rule]]\n"
      "effect = \"deny\"\n"
      "actions = [\"call\"]\n"
      "users = [65533]\n"
      "\n"
      "[[rule]]\n"
      "effect = \"allow\"\n"
      "actions = [\"call\"]\n");
  EXPECT_TRUE(logShows("info: access policy " + policyPath_ + ": 3 rules, 0 reservations\n"));
  // "closed" does not match "open.*", and no other rule allows registering, so the registration is
  // refused.
  const ServiceAsUser refused(*manager_, kNobody, {"closed"});
  EXPECT_EQ(refused.launch().exitCode, 1);
  EXPECT_EQ(refused.launch().err,
            "quorvel-test-service: error: cannot register 'closed': permission denied\n");
  EXPECT_TRUE(logShows("warning: access policy denied register \"closed\" to pid "));

  const ServiceAsUser service(*manager_, kNobody, {"open.alpha"});
  ASSERT_EQ(service.launch().exitCode, 0) << service.launch().err;
  const CommandResult allowed = toolAs(kNobody, {"call", "open.alpha", "3", "i32", "7"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "Result: Parcel(i32 7)\n");
  const CommandResult denied = toolAs(kOtherUser, {"call", "open.alpha", "3", "i32", "8"});
  // Exit code 10 with an empty reply is how the tool reports a refused transaction, as opposed to
  // a failure to run.
  EXPECT_EQ(denied.exitCode, 10);
  EXPECT_EQ(denied.out, "Result: Parcel()\n");
  EXPECT_EQ(denied.err, kPermissionDenied);
  EXPECT_TRUE(logShows("warning: access policy denied call \"open.alpha\" code 3 to pid "));
  EXPECT_TRUE(logShows(", uid 65533\n"));

  // The refused caller still read the token (the interface query is always
  // allowed); its call itself never reached the service.
  std::vector<std::string> codes;
  // Pids differ on every run, so each logged line is cut at " pid=" before comparing.
  for (const std::string& line : service.transactions()) {
    codes.push_back(line.substr(0, line.find(" pid=")));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "open.alpha code=1598968902 flags=0 uid=65534",
                       "open.alpha code=3 flags=0 uid=65534",
                       "open.alpha code=1598968902 flags=0 uid=65533",
                   }));
}

// Reserves "weather" for uid 65533 although the only rule allows anyone to register.
TEST_F(AccessPolicyTest, AReservedNameFreedByItsKilledOwnerGoesBackOnlyToItsUser) {
  startManager(
      "[[reserve]]\n"
      "user = 65533\n"
      "names = [\"weather\"]\n"
      "\n"
      "[[rule]]\n"
      "effect = \"allow\"\n"
      "actions = [\"register\"]\n");
  ServiceAsUser owner(*manager_, kOtherUser, {"weather"});
  ASSERT_EQ(owner.launch().exitCode, 0) << owner.launch().err;
  owner.kill();
  // Waits until the daemon has noticed the death and dropped the name, so the attempts below meet
  // a free name rather than an owned one.
  ASSERT_TRUE(logShows("unregistered \"weather\""));

  // Root is refused too: the reservation is not overridden by uid 0.
  for (const uid_t uid : {uid_t{0}, kNobody}) {
    const ServiceAsUser thief(*manager_, uid, {"weather"});
    EXPECT_EQ(thief.launch().exitCode, 1) << uid;
    EXPECT_EQ(thief.launch().err,
              "quorvel-test-service: error: cannot register 'weather': permission denied\n");
  }
  EXPECT_TRUE(logShows("access policy denied register \"weather\" to pid "));
  EXPECT_TRUE(logShows(", uid 0: reserved for uid 65533\n"));

  const ServiceAsUser back(*manager_, kOtherUser, {"weather"});
  EXPECT_EQ(back.launch().exitCode, 0) << back.launch().err;
}

// First shows calls allowed, then reloads a file denying "nobody", then sends a file that cannot
// be loaded and checks that the deny still holds.
TEST_F(AccessPolicyTest, SighupLoadsANewFileAndKeepsThePolicyWhenTheFileIsBad) {
  startManager("[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\n");
  const tolvane::testing::TestService service(*manager_, {"alpha"});
  ASSERT_TRUE(service.started());
  EXPECT_EQ(toolAs(kNobody, {"call", "alpha", "3", "i32", "1"}).exitCode, 0);

  writePolicy(policyPath_,
              "[[rule]]\neffect = \"deny\"\nactions = [\"call\"]\nusers = [\"nobody\"]\n\n"
              "[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\n");
  ::kill(manager_->pid(), SIGHUP);
  ASSERT_TRUE(
      logShows("info: access policy " + policyPath_ + " reloaded: 2 rules, 0 reservations\n"));
  const CommandResult denied = toolAs(kNobody, {"call", "alpha", "3", "i32", "2"});
  EXPECT_EQ(denied.exitCode, 10);
  EXPECT_EQ(denied.err, kPermissionDenied);
  // Only the named user is denied; the other uid still matches the allow rule.
  EXPECT_EQ(toolAs(kOtherUser, {"call", "alpha", "3", "i32", "3"}).exitCode, 0);

  writePolicy(policyPath_,
              "[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\nusers = [\"weathred\"]\n");
  ::kill(manager_->pid(), SIGHUP);
  ASSERT_TRUE(logShows("warning: access policy not reloaded, the one in force stays: " +
                       policyPath_ + ":4: unknown user \"weathred\"\n"));
  // Exit code 10 means the deny from the previous reload is still in force.
  EXPECT_EQ(toolAs(kNobody, {"call", "alpha", "3", "i32", "4"}).exitCode, 10);
}

TEST_F(AccessPolicyTest, ABadFileStopsTheDaemonAtStartUpSayingWhereAndWhy) {
  writePolicy(policyPath_, "[[rule]]\neffect = \"allow\"\nactions = [\"call\", \"fly\"]\n");
  const CommandResult started = startOnPolicyFile();
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.err, "quorvel-service-manager: error: " + policyPath_ +
                             ":3: unknown action \"fly\" (actions are \"register\", \"call\", "
                             "\"monitor\" and \"replace\")\n");
  // A missing policy file stops start-up rather than starting without a policy.
  const CommandResult missing = tolvane::testing::runCommand(
      {tolvane::testing::serviceManagerPath(), "--socket", policyDir_.file("manager.sock"),
       "--policy", policyDir_.file("absent.toml")},
      {}, milliseconds(10000));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "quorvel-service-manager: error: " + policyDir_.file("absent.toml") +
                             ": no such access policy file\n");
}

}  // namespace

namespace {

// Dotted keys hidden after a multi-line string that closes mid-line, deep
// enough to overflow toml++'s teardown if they ever reached it.
TEST_F(AccessPolicyTest, AFileOthersMayWriteIsRefusedAtStartUp) {
  writePolicy(policyPath_, "[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\n");
  // rename keeps the staged file's mode, so the mode is set on the final path after writing.
  ASSERT_EQ(::chmod(policyPath_.c_str(), 0666), 0);
  const CommandResult started = startOnPolicyFile();
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.err, "quorvel-service-manager: error: " + policyPath_ +
                             ": refused: writable by others (mode 0666)\n");
}

// Every reload attempt is put off while the file keeps changing; a reload is logged only after a
// full second with no write.
TEST_F(AccessPolicyTest, AReloadWaitsUntilTheFileHasBeenLeftAloneForASecond) {
  startManager("[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\n");
  const std::string twoRules =
      "[[rule]]\neffect = \"deny\"\nactions = [\"call\"]\nusers = [\"nobody\"]\n\n"
      "[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\n";
  const std::string reloaded =
      "info: access policy " + policyPath_ + " reloaded: 2 rules, 0 reservations\n";
  // Written in pieces, as an editor or a slow copy would: the first piece
  // alone would parse (and allow everyone everything it names).
  writePolicy(policyPath_, twoRules.substr(0, twoRules.find("users")));
  ::kill(manager_->pid(), SIGHUP);
  ASSERT_TRUE(logShows("changed within the last second; the one in force stays"));
  // Four rewrites 400 ms apart keep the file from ever staying untouched for a second, so no
  // reload may happen. Only the last write holds the full text.
  for (int step = 0; step < 4; ++step) {
    std::this_thread::sleep_for(milliseconds(400));  // a writer's pace, not a wait for the daemon
    EXPECT_FALSE(logShows("reloaded", milliseconds(0)));
    writePolicy(policyPath_, step < 3 ? twoRules.substr(0, twoRules.find("users")) : twoRules);
  }
  // No further SIGHUP is sent: the test expects the daemon to return to the deferred reload on its
  // own once the file has been still for a second.
  EXPECT_TRUE(logShows(reloaded, milliseconds(6000)));
}

TEST_F(AccessPolicyTest, ADeeplyNestedFileIsRefusedAtStartUpWithItsLine) {
  std::string deep = "x = {a = '''\n''', ";
  for (int part = 0; part < 400000; ++part) deep += "b.";
  writePolicy(policyPath_, deep + "b = 1}\n");
  const CommandResult started = startOnPolicyFile();
  // termSignal 0 shows the daemon exited with its own error and was not killed by a signal while
  // handling the deep input.
  EXPECT_EQ(started.termSignal, 0);
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.err, "quorvel-service-manager: error: " + policyPath_ +
                             ":2: nested deeper than 64 levels\n");
}

}  // namespace
