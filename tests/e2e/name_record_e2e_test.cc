// Names across restarts of the real service manager: root's service program
// holds `settings` while a squatter of another user keeps trying to register
// it; the manager is killed and started again, and the name must go back to
// its owner, never to the squatter. When the owner comes back too late and
// the squatter got the name, the owner takes it back once the squatter leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorvel/client/service_manager.h"
#include "quorvel/service/service_host.h"
#include "tests/e2e/manager_log.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

constexpr uid_t kSquatterUser = 65534;
constexpr milliseconds kSquatterRetry{5};
constexpr int kRestarts = 6;
const char* const kSecretPut[] = {"call",          "settings", "2",      "s16",
                                  "root-password", "s16",      "hunter2"};
const std::string kRealAnswer = "Result: Parcel(s16 \"hunter2\")\n";

// What the squatter tells the test, one byte each.
constexpr char kWon = 'W';      // it registered the name
constexpr char kGotCall = 'C';  // a call reached it

// Answers nothing useful; tells the test of every call it receives.
class SquatObject : public quorvel::ServiceObject {
 public:
  explicit SquatObject(int report)
      : ServiceObject(quorvel::String16("quorvel.sample.ISettings")), report_(report) {}
  quorvel::StatusCode handleInvoke(uint32_t, const quorvel::Parcel&, quorvel::Parcel*,
                                   uint32_t) override {
    (void)!::write(report_, &kGotCall, 1);
    return quorvel::kOk;
  }

 private:
  int report_;
};

// A process of kSquatterUser that registers `settings` every kSquatterRetry
// until it gets it, serves it until its manager goes away, and starts over.
// Killed and reaped in the destructor.
class Squatter {
 public:
  explicit Squatter(const std::string& socketPath) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      run(socketPath, report[1]);
    }
    ::close(report[1]);
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  bool started() const { return pid_ > 0; }
  // Reads what the squatter reported so far.
  void collect() {
    char bytes[256];
    for (ssize_t got; (got = ::read(report_, bytes, sizeof(bytes))) > 0;) {
      for (ssize_t i = 0; i < got; ++i) (bytes[i] == kWon ? wins_ : calls_) += 1;
    }
  }
  int wins() {
    collect();
    return wins_;
  }
  int calls() {
    collect();
    return calls_;
  }

 private:
  [[noreturn]] static void run(const std::string& socketPath, int report) {
    if (::setgid(kSquatterUser) != 0 || ::setuid(kSquatterUser) != 0) _exit(3);
    const auto object = quorvel::makeStrong<SquatObject>(report);
    for (;;) {
      std::unique_ptr<quorvel::ServiceHost> host;
      if (quorvel::ServiceHost::connect(socketPath.c_str(), &host) == quorvel::kOk &&
          host->registerService(quorvel::String16("settings"), object) == quorvel::kOk) {
        (void)!::write(report, &kWon, 1);
        (void)host->serve();  // until the manager goes away
      }
      host.reset();
      std::this_thread::sleep_for(kSquatterRetry);
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int wins_ = 0;
  int calls_ = 0;
};

class NameRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
    ASSERT_TRUE(manager_.started()) << manager_.log();
  }

  CommandResult tool(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return runCommand(argv, manager_.env(), milliseconds(10000));
  }
  bool realServiceAnswers() const {
    return tool({"call", "settings", "1", "s16", "root-password"}).out == kRealAnswer;
  }
  // Root's sample services, in the foreground, their log in services.err.
  std::unique_ptr<ChildProcess> startSamples() {
    auto samples = std::make_unique<ChildProcess>(
        std::vector<std::string>{sampleServicesPath(), "--socket", manager_.socketPath()},
        EnvChanges{}, dir_.file("services.err"));
    // check exits 0 whether or not the name is there: its words tell.
    EXPECT_TRUE(waitUntil([&] {
      return tool({"check", "settings"}).out == "Service settings: found\n";
    }));
    const CommandResult put = tool({std::begin(kSecretPut), std::end(kSecretPut)});
    EXPECT_EQ(put.exitCode, 0) << put.err << "services:\n"
                               << servicesLog() << "manager:\n"
                               << manager_.log();
    // The manager records its names a moment after they change.
    EXPECT_TRUE(waitUntil([&] { return contains(readFile(recordPath()), "\tsettings\n"); }))
        << readFile(recordPath());
    return samples;
  }
  std::string recordPath() const { return manager_.dir().file("manager.names"); }
  std::string servicesLog() const { return readFile(dir_.file("services.err")); }

  PrivateServiceManager manager_{{"--name-hold-ms", "1500"}};
  TempDir dir_;
};

TEST_F(NameRecord, ASquatterNeverWinsANameWhoseOwnerComesBackAfterAKill) {
  const std::unique_ptr<ChildProcess> samples = startSamples();
  Squatter squatter(manager_.socketPath());
  ASSERT_TRUE(squatter.started());
  int realBack = 0;
  for (int restart = 0; restart < kRestarts; ++restart) {
    ASSERT_TRUE(manager_.restart()) << manager_.log();
    const int winsBefore = squatter.wins();
    // Settled once either the owner or the squatter holds the name.
    const bool settled = waitUntil(
        [&] { return realServiceAnswers() || squatter.wins() > winsBefore; }, milliseconds(8000));
    EXPECT_TRUE(settled) << "nobody holds the name after restart " << restart;
    if (realServiceAnswers()) ++realBack;
    EXPECT_EQ(tool({"check", "settings"}).out, "Service settings: found\n");
  }
  std::printf("squatter won %d of %d restarts; the real service was back %d times\n",
              squatter.wins(), kRestarts, realBack);
  EXPECT_EQ(squatter.wins(), 0);
  EXPECT_EQ(squatter.calls(), 0);
  EXPECT_EQ(realBack, kRestarts);
  EXPECT_TRUE(contains(manager_.log(), std::string(kWarning) + "refused \"settings\" to pid "))
      << manager_.log();
}

TEST_F(NameRecord, AnOwnerBackTooLateTakesItsNameBackOnceTheSquatterLeaves) {
  const std::unique_ptr<ChildProcess> samples = startSamples();
  ASSERT_EQ(::kill(samples->pid(), SIGSTOP), 0);  // it misses the restart's grace period
  ASSERT_TRUE(manager_.restart()) << manager_.log();
  ASSERT_TRUE(waitUntil([&] { return contains(manager_.log(), "released the hold on 2 name(s)"); },
                        milliseconds(8000)))
      << manager_.log();
  auto squatter = std::make_unique<Squatter>(manager_.socketPath());
  ASSERT_TRUE(waitUntil([&] { return squatter->wins() == 1; }, milliseconds(8000)));
  ASSERT_EQ(::kill(samples->pid(), SIGCONT), 0);
  const std::string retrying =
      "quorvel-sample-services: warning: the name 'settings' is held by another service; "
      "retrying\n";
  ASSERT_TRUE(waitUntil([&] { return contains(servicesLog(), retrying); }, milliseconds(8000)))
      << servicesLog();
  // The line after it says which name is not back yet.
  const std::string back = retrying + "quorvel-sample-services: info: the service manager at " +
                           manager_.socketPath() +
                           " is back; names registered again except 'settings' (retrying)\n";
  EXPECT_TRUE(waitUntil([&] { return contains(servicesLog(), back); }, milliseconds(5000)))
      << servicesLog();
  EXPECT_FALSE(realServiceAnswers());
  squatter.reset();  // it leaves for good
  EXPECT_TRUE(waitUntil([&] { return realServiceAnswers(); }, milliseconds(5000))) << servicesLog();
  EXPECT_TRUE(
      contains(servicesLog(), "quorvel-sample-services: info: got the name 'settings' back\n"))
      << servicesLog();
  EXPECT_FALSE(contains(servicesLog(), "lost the name")) << servicesLog();
}

}  // namespace
}  // namespace tolvane::testing
