// Recovery after the service manager restarts, across real processes: the
// client library reconnects, the service programs come back under their names
// (or exit, when asked to), and a connect to a stopped manager gives up in time.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "tests/support/process_harness.h"

namespace {

using quorvel::IBinder;
using quorvel::Parcel;
using quorvel::sp;
using quorvel::String16;
using tolvane::testing::ChildProcess;
using tolvane::testing::DaemonizedProcess;
using tolvane::testing::milliseconds;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::TempDir;
using tolvane::testing::TestService;
using tolvane::testing::waitUntil;
using Clock = std::chrono::steady_clock;

// The target for every service to be back under its names after a restart.
constexpr milliseconds kBackWithin{2000};

std::vector<std::string> namesOf(quorvel::ServiceManager& services) {
  std::vector<std::string> names;
  for (const String16& name : services.listServiceNames()) {
    names.emplace_back(name.units().begin(), name.units().end());  // the names here are ASCII
  }
  return names;
}

Parcel echoRequest(int32_t value) {
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(String16("quorvel.sample.IEcho")), quorvel::kOk);
  EXPECT_EQ(request.writeInt32(value), quorvel::kOk);
  return request;
}

// Callers that keep invoking echo, each over a connection of its own, and
// count the calls answered right. A caller whose manager is gone looks echo
// up again, which reconnects.
class EchoLoad {
 public:
  EchoLoad(const std::string& socketPath, int callers) {
    for (int i = 0; i < callers; ++i)
      threads_.emplace_back([this, socketPath] { run(socketPath); });
  }
  ~EchoLoad() {
    stopping_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  uint64_t answered() const { return answered_; }

 private:
  void run(const std::string& socketPath) {
    sp<quorvel::ServiceManager> services;
    for (int32_t value = 0; !stopping_; ++value) {
      if (services == nullptr) services = quorvel::connectServiceManager(socketPath.c_str());
      const sp<IBinder> echo =
          services != nullptr ? services->lookupService(String16("echo")) : nullptr;
      if (echo == nullptr) {
        std::this_thread::sleep_for(milliseconds(5));  // the manager or echo is not back yet
        continue;
      }
      for (int call = 0; call < 50 && !stopping_; ++call, ++value) {
        Parcel reply;
        if (echo->invoke(1, echoRequest(value), &reply, 0) != quorvel::kOk) break;
        int32_t echoed = 0;
        if (reply.readInt32(&echoed) == quorvel::kOk && echoed == value) ++answered_;
      }
    }
  }

  std::atomic<bool> stopping_ = false;
  std::atomic<uint64_t> answered_ = 0;
  std::vector<std::thread> threads_;
};

TEST(ManagerRestart, EveryServiceIsBackUnderItsNamesSoonAfterTheManagerIsKilledUnderLoad) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  ::setenv(quorvel::kServiceManagerEnvironmentVariable, manager.socketPath().c_str(), 1);
  const sp<quorvel::ServiceManager> shared = quorvel::defaultServiceManager();
  ASSERT_NE(shared, nullptr);
  DaemonizedProcess samples(manager, tolvane::testing::sampleServicesPath(), {});
  ASSERT_EQ(samples.launchStatus(), 0) << samples.launchError();
  TestService tests(manager, {"alpha", "beta", "gamma"});
  ASSERT_TRUE(tests.started());
  const std::vector<std::string> all = {"alpha", "beta", "echo", "gamma", "settings"};
  ASSERT_EQ(namesOf(*shared), all);
  const sp<IBinder> echoBefore = shared->lookupService(String16("echo"));
  ASSERT_NE(echoBefore, nullptr);
  EchoLoad load(manager.socketPath(), 2);
  // Restarted at once, then after the manager stayed down long enough for the
  // services' pauses between attempts to reach their longest.
  for (const milliseconds down : {milliseconds(0), milliseconds(0), milliseconds(1600)}) {
    SCOPED_TRACE("down for " + std::to_string(down.count()) + " ms");
    const uint64_t answeredBefore = load.answered();
    ASSERT_TRUE(
        waitUntil([&] { return load.answered() > answeredBefore + 200; }, milliseconds(10000)));
    const auto killed = Clock::now();
    ASSERT_EQ(::kill(manager.pid(), SIGKILL), 0);
    std::this_thread::sleep_for(down);  // the outage itself, not a wait for readiness
    ASSERT_TRUE(manager.restart()) << manager.log();
    const auto restarted = Clock::now();
    // The process's shared manager, made before the restart, sees the new one.
    ASSERT_TRUE(waitUntil([&] { return namesOf(*shared) == all; }, milliseconds(10000)));
    const auto now = Clock::now();
    const auto back = std::chrono::duration_cast<milliseconds>(now - restarted);
    std::printf(
        "every service back %lld ms after the new manager served (%lld ms after the kill)\n",
        static_cast<long long>(back.count()),
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(now - killed).count()));
    EXPECT_LT(back, kBackWithin);
  }
  const uint64_t answeredAfter = load.answered();
  EXPECT_TRUE(
      waitUntil([&] { return load.answered() > answeredAfter + 200; }, milliseconds(10000)));
  Parcel reply;
  EXPECT_EQ(echoBefore->invoke(1, echoRequest(1), &reply, 0), quorvel::kDeadObject);
  const sp<IBinder> gamma = shared->lookupService(String16("gamma"));
  ASSERT_NE(gamma, nullptr);
  EXPECT_EQ(gamma->invoke(1, echoRequest(7), &reply, 0), quorvel::kOk);
  EXPECT_EQ(reply.toString(), "Parcel(i32 7)");
}

TEST(ManagerRestart, ServiceProgramsWaitForTheManagerUnlessToldToExitWithIt) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  const std::string& socket = manager.socketPath();
  TempDir dir;
  ChildProcess waiting({tolvane::testing::sampleServicesPath(), "--socket", socket}, {},
                       dir.file("waiting.err"));
  ChildProcess exiting(
      {tolvane::testing::testServicePath(), "--socket", socket, "--exit-with-manager", "alpha"}, {},
      dir.file("exiting.err"));
  const sp<quorvel::ServiceManager> services = quorvel::connectServiceManager(socket.c_str());
  ASSERT_NE(services, nullptr);
  const auto registered = [&] { return namesOf(*services).size() == 3; };
  ASSERT_TRUE(waitUntil(registered, milliseconds(5000)));
  ASSERT_TRUE(manager.restart()) << manager.log();
  const int exited = exiting.wait(milliseconds(5000));
  EXPECT_TRUE(WIFEXITED(exited) && WEXITSTATUS(exited) == 1) << exited;
  EXPECT_EQ(tolvane::testing::readFile(dir.file("exiting.err")),
            "quorvel-test-service: error: the service manager at " + socket + " went away\n");
  ASSERT_TRUE(waitUntil(
      [&] {
        return namesOf(*services) == std::vector<std::string>{"echo", "settings"};
      },
      milliseconds(5000)));
  // Gone for good this time: a stop signal ends the wait.
  const std::string wentAway = "quorvel-sample-services: warning: the service manager at " +
                               socket + " went away; waiting for it\n";
  const std::string isBack = "quorvel-sample-services: info: the service manager at " + socket +
                             " is back; names registered again\n";
  ASSERT_EQ(::kill(manager.pid(), SIGKILL), 0);
  const auto log = [&] { return tolvane::testing::readFile(dir.file("waiting.err")); };
  ASSERT_TRUE(waitUntil([&] { return log() == wentAway + isBack + wentAway; }, milliseconds(5000)))
      << log();
  waiting.signal(SIGTERM);
  const int stopped = waiting.wait(milliseconds(5000));
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
  EXPECT_EQ(log(), wentAway + isBack + wentAway);
}

// Queues connections at path until the listener refuses more; their client
// ends are closed, the queued connections stay. False if the queue never fills.
bool fillListenQueue(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = errno;
    ::close(fd);
    if (result != 0) return error == EAGAIN;
  }
  return false;
}

TEST(ManagerRestart, TheToolGivesUpOnAStoppedManagerWithAFullQueueWithinTheGreetingDeadline) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  ASSERT_EQ(::kill(manager.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{manager.pid()};
  ASSERT_TRUE(fillListenQueue(manager.socketPath()));
  const auto started = Clock::now();
  const auto result = tolvane::testing::runCommand({tolvane::testing::toolPath(), "list"},
                                                   manager.env(), milliseconds(15000));
  const auto took = Clock::now() - started;
  EXPECT_EQ(result.exitCode, 20);
  EXPECT_EQ(result.err, "tolvane: Unable to get default service manager!\n");
  // The greeting deadline is 2 s; the rest is a margin for a loaded machine.
  EXPECT_LT(took, milliseconds(3500));
}

}  // namespace
