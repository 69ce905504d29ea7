// The three quorvel-* programs as a system component: --daemon returning at
// once with nothing of the caller's held open, relative paths, the log file
// and SIGHUP, the other signals, the reasons a service gives for not reaching
// the manager, --version, systemd's readiness notification and socket
// activation, and logging that never blocks the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/utils/status.h"
#include "tests/e2e/manager_log.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether a socket bound at path listens yet: its file appears at bind, a
// moment before listen(), and a connection in between is refused.
bool isListening(const std::string& path) {
  constexpr unsigned long kAcceptsConnections = 0x10000;  // the Flags column
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned long flags = 0;
    char boundPath[256] = "";
    if (std::sscanf(line.c_str(), "%*s %*x %*x %lx %*x %*x %*u %255s", &flags, boundPath) == 2 &&
        boundPath == path && (flags & kAcceptsConnections) != 0) {
      return true;
    }
  }
  return false;
}

pid_t pidIn(const std::string& pidFile) {
  return static_cast<pid_t>(std::atol(readFile(pidFile).c_str()));
}

bool gone(pid_t pid) {
  // Detached programs are reparented to the test (a subreaper): reap them.
  ::waitpid(pid, nullptr, WNOHANG);
  return ::kill(pid, 0) != 0;
}

// Kills (SIGKILL) whatever process each pid file names, at scope end.
struct KillAtExit {
  std::vector<std::string> pidFiles;
  ~KillAtExit() {
    for (const std::string& file : pidFiles) {
      if (const pid_t pid = pidIn(file); pid > 0) ::kill(pid, SIGKILL);
    }
  }
};

// Runs argv as a shell script would: out=$(argv...), in directory cwd. The
// result's out is "[captured]" and the time it took is stored in *elapsed.
CommandResult runCaptured(const std::string& cwd, const std::vector<std::string>& argv,
                          Clock::duration* elapsed, const EnvChanges& env = {}) {
  std::vector<std::string> command = {"/bin/sh", "-c",
                                      "cd \"$0\" && out=$(\"$@\") && printf '[%s]' \"$out\"", cwd};
  command.insert(command.end(), argv.begin(), argv.end());
  const auto start = Clock::now();
  CommandResult result = runCommand(command, env, milliseconds(5000));
  *elapsed = Clock::now() - start;
  return result;
}

std::string fdTarget(pid_t pid, int fd) {
  char target[256] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return ::readlink(link.c_str(), target, sizeof(target) - 1) > 0 ? target : "";
}

TEST(DaemonFlag, ReturnsWithinASecondHoldingNothingOfTheCallersOpen) {
  TempDir dir;
  KillAtExit cleanup{{dir.file("manager.pid"), dir.file("samples.pid"), dir.file("test.pid")}};
  const std::string socket = dir.file("manager.sock");
  struct Case {
    std::vector<std::string> argv;
    std::string pidFile;
    std::string output;  // where standard output and error point once detached
  };
  // The manager's log is a file of its own: without one it would log to this
  // machine's system log, or to a fallback file when there is none.
  const Case cases[] = {
      {{serviceManagerPath(), "--daemon", "--socket", socket, "--pid-file", dir.file("manager.pid"),
        "--log-file", dir.file("manager.log")},
       dir.file("manager.pid"),
       dir.file("manager.log")},
      {{sampleServicesPath(), "--daemon", "--socket", socket, "--pid-file",
        dir.file("samples.pid")},
       dir.file("samples.pid"),
       "/dev/null"},
      {{testServicePath(), "--daemon", "--socket", socket, "--pid-file", dir.file("test.pid"),
        "--log", dir.file("transactions.log"), "alpha"},
       dir.file("test.pid"),
       "/dev/null"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.argv.front());
    Clock::duration elapsed{};
    const CommandResult result = runCaptured(dir.path(), test.argv, &elapsed);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "[]");
    EXPECT_EQ(result.err, "");
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    const pid_t pid = pidIn(test.pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fdTarget(pid, 0), "/dev/null");
    for (int fd = 1; fd <= 2; ++fd) EXPECT_EQ(fdTarget(pid, fd), test.output) << "fd " << fd;
  }
  RawWirePeer peer(socket);
  ASSERT_EQ(peer.hello(), quorvel::kOk);
  std::vector<std::u16string> names;
  ASSERT_TRUE(peer.listAll(&names));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"echo", u"settings"}));
}

TEST(DaemonFlag, TakesRelativePathsFromTheCallersDirectory) {
  TempDir dir;
  KillAtExit cleanup{{dir.file("manager.pid"), dir.file("service.pid")}};
  Clock::duration elapsed{};
  CommandResult started = runCaptured(dir.path(),
                                      {serviceManagerPath(), "--daemon", "--socket", "m.sock",
                                       "--pid-file", "manager.pid", "--log-file", "manager.log"},
                                      &elapsed);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  started = runCaptured(dir.path(),
                        {testServicePath(), "--daemon", "--socket", "m.sock", "--pid-file",
                         "service.pid", "--log", "calls.log", "--log-file", "service.log", "alpha"},
                        &elapsed);
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_TRUE(isSocket(dir.file("m.sock")));
  EXPECT_GT(pidIn(dir.file("manager.pid")), 0);
  EXPECT_GT(pidIn(dir.file("service.pid")), 0);
  EXPECT_TRUE(
      contains(readFile(dir.file("manager.log")), std::string(kInfo) + "registered \"alpha\""));
  const CommandResult call = runCommand({toolPath(), "call", "alpha", "3", "i32", "7"},
                                        {"QUORVEL_SERVICE_MANAGER=" + dir.file("m.sock")});
  EXPECT_EQ(call.out, "Result: Parcel(i32 7)\n");
  EXPECT_TRUE(contains(readFile(dir.file("calls.log")), "alpha code=3 flags=0"));
}

// Renames the log file as logrotate does, sends the signal and waits for the
// program to say, in a new file at the old name, that it reopened it.
void rotateLog(pid_t pid, const std::string& logFile, const std::string& program,
               int signalNumber = SIGHUP, const char* suffix = ".1") {
  ASSERT_EQ(::rename(logFile.c_str(), (logFile + suffix).c_str()), 0);
  ASSERT_EQ(::kill(pid, signalNumber), 0);
  const std::string reopened = program + ": info: reopened the log file " + logFile + "\n";
  ASSERT_TRUE(waitUntil([&] { return contains(readFile(logFile), reopened); }))
      << readFile(logFile + suffix);
}

// A service program has no use for SIGUSR1 and says so.
void expectUsr1Ignored(pid_t pid, const std::string& logFile, const std::string& program) {
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  const std::string ignored = program + ": info: ignoring SIGUSR1\n";
  EXPECT_TRUE(waitUntil([&] { return contains(readFile(logFile), ignored); }));
}

TEST(Signals, Usr1ReopensTheDaemonsLogFileWithoutReadingThePolicyAgain) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  const std::string logFile = manager.dir().file("manager.log");
  rotateLog(manager.pid(), logFile, "quorvel-service-manager", SIGUSR1);
  RawWirePeer service(manager.socketPath());
  ASSERT_EQ(service.registerName(u"after", 1), quorvel::kOk);
  EXPECT_TRUE(waitUntil([&] { return contains(readFile(logFile), "registered \"after\""); }));
  // SIGHUP would have said what it found at the policy file's path.
  EXPECT_FALSE(contains(readFile(logFile), "access policy")) << readFile(logFile);
}

TEST(PlantedLinks, NeitherTheLogNorThePidFileFollowsASymbolicLink) {
  TempDir dir;
  const std::string target = dir.file("precious");
  { std::ofstream(target) << "keep me\n"; }
  ASSERT_EQ(::symlink(target.c_str(), dir.file("manager.log").c_str()), 0);
  const CommandResult refused = runCommand({serviceManagerPath(), "--socket", dir.file("m.sock"),
                                            "--log-file", dir.file("manager.log")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "quorvel-service-manager: error: cannot open the log file " +
                             dir.file("manager.log") + ": it is a symbolic link\n");

  // A link at the pid file's name is replaced by the pid file, not written through.
  ASSERT_EQ(::symlink(target.c_str(), dir.file("manager.pid").c_str()), 0);
  KillAtExit cleanup{{dir.file("manager.pid")}};
  const CommandResult started =
      runCommand({serviceManagerPath(), "--daemon", "--socket", dir.file("m.sock"), "--pid-file",
                  dir.file("manager.pid"), "--log-file", dir.file("other.log")});
  EXPECT_EQ(started.exitCode, 0) << started.err;
  struct stat pidFile {};
  ASSERT_EQ(::lstat(dir.file("manager.pid").c_str(), &pidFile), 0);
  EXPECT_TRUE(S_ISREG(pidFile.st_mode));
  EXPECT_GT(pidIn(dir.file("manager.pid")), 0);
  EXPECT_EQ(readFile(target), "keep me\n");
}

TEST(Signals, HupReopensTheDaemonsLogFileAndLeavesItServing) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  const std::string logFile = manager.dir().file("manager.log");
  rotateLog(manager.pid(), logFile, "quorvel-service-manager");
  RawWirePeer service(manager.socketPath());
  ASSERT_EQ(service.registerName(u"after", 1), quorvel::kOk);
  const std::string registered = std::string(kInfo) + "registered \"after\"";
  EXPECT_TRUE(waitUntil([&] { return contains(readFile(logFile), registered); }));
  const std::string old = readFile(logFile + ".1");
  EXPECT_TRUE(contains(old, std::string(kInfo) + "listening on " + manager.socketPath()));
  EXPECT_FALSE(contains(old, registered));
  // Each line of a log file starts with a UTC timestamp in milliseconds.
  const std::vector<std::string> lines = readLines(logFile);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    ASSERT_GT(line.size(), 25u);
    EXPECT_EQ(line.substr(23, 2), "Z ") << line;
    EXPECT_EQ(line[10], 'T') << line;
  }
}

TEST(Signals, HupAndUsr1LeaveAServiceProgramServingAndAStopSignalRemovesItsPidFile) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  struct Case {
    std::string program;
    std::vector<std::string> extra;
    std::u16string name;
    int stopSignal;
  };
  const Case cases[] = {
      {sampleServicesPath(), {}, u"echo", SIGINT},
      // The test service ends at once, by the signal itself, even mid-transaction.
      {testServicePath(), {"--log", "/dev/null", "alpha"}, u"alpha", SIGTERM},
  };
  for (const Case& test : cases) {
    const std::string program = test.program.substr(test.program.rfind('/') + 1);
    SCOPED_TRACE(program);
    TempDir dir;
    std::vector<std::string> argv = {test.program,         "--daemon",     "--socket",
                                     manager.socketPath(), "--pid-file",   dir.file("pid"),
                                     "--log-file",         dir.file("log")};
    argv.insert(argv.end(), test.extra.begin(), test.extra.end());
    KillAtExit cleanup{{dir.file("pid")}};
    Clock::duration elapsed{};
    ASSERT_EQ(runCaptured(dir.path(), argv, &elapsed).exitCode, 0);
    const pid_t pid = pidIn(dir.file("pid"));
    rotateLog(pid, dir.file("log"), program);
    expectUsr1Ignored(pid, dir.file("log"), program);
    RawWirePeer caller(manager.socketPath());
    EXPECT_NE(caller.lookup(test.name), 0u);
    ASSERT_EQ(::kill(pid, test.stopSignal), 0);
    EXPECT_TRUE(waitUntil([&] { return gone(pid); }));
    EXPECT_FALSE(exists(dir.file("pid")));
  }
}

// A socket at path that accepts connections and closes each at once: it
// listens, but it is not a service manager.
class SilentListener {
 public:
  explicit SilentListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] {
      pollfd entry = {fd_, POLLIN, 0};
      while (!done_ && ::poll(&entry, 1, 50) >= 0) {
        if ((entry.revents & POLLIN) != 0) ::close(::accept(fd_, nullptr, nullptr));
      }
    });
  }
  ~SilentListener() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(UnreachableManager, AServiceSaysWhyInOneLine) {
  TempDir dir;
  {
    std::FILE* file = std::fopen(dir.file("plain").c_str(), "w");
    std::fclose(file);
  }
  {
    // A socket file nobody listens on, as a crashed manager leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, dir.file("stale.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  SilentListener silent(dir.file("silent.sock"));
  ASSERT_TRUE(silent.bound());
  SilentListener locked(dir.file("locked.sock"));
  ASSERT_EQ(::chmod(dir.file("locked.sock").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
    bool asOtherUser;
  };
  // A missing socket ("no socket at PATH") is checked in runtime_e2e_test.
  const Case cases[] = {
      {dir.file("plain"), "not a socket", false},
      {dir.file("stale.sock"), "connection refused", false},
      {dir.file("silent.sock"), "not a service manager (it does not answer the greeting)", false},
      {dir.file("locked.sock"), "permission denied", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.reason);
    if (test.asOtherUser && ::geteuid() != 0) continue;  // needs root to drop to another user
    const CommandResult result = runCommand(tolvane::testing::asUser(
        test.asOtherUser ? 65534 : 0, {testServicePath(), "--socket", test.path, "alpha"}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "quorvel-test-service: error: cannot reach the service manager at " +
                              test.path + ": " + test.reason + "\n");
  }
}

TEST(Version, EachProgramPrintsItsNameAndTheProjectVersion) {
  for (const std::string& program :
       {serviceManagerPath(), sampleServicesPath(), testServicePath()}) {
    const CommandResult result = runCommand({program, "--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              program.substr(program.rfind('/') + 1) + " " TOLVANE_PROJECT_VERSION "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(contains(runCommand({program, "--help"}).out, "--version"));
  }
}

// A datagram socket standing in for systemd's notification socket.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~NotifyReceiver() { ::close(fd_); }
  // The next message, or "" after five seconds without one.
  std::string next() {
    pollfd entry = {fd_, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) return "";
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Systemd, NotifiesReadyOnceServingAndStoppingOnTheWayOut) {
  TempDir dir;
  NotifyReceiver systemd(dir.file("notify"));
  const std::string socket = dir.file("manager.sock");
  ChildProcess daemon({serviceManagerPath(), "--socket", socket},
                      {"NOTIFY_SOCKET=" + dir.file("notify")}, dir.file("log"));
  ASSERT_EQ(systemd.next(), "READY=1");
  // Ready means serving: no waiting.
  EXPECT_EQ(RawWirePeer(socket).hello(), quorvel::kOk);
  daemon.signal(SIGTERM);
  EXPECT_EQ(systemd.next(), "STOPPING=1");
  const int status = daemon.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Systemd, ServesTheSocketItIsHandedAndLeavesItToItsCreator) {
  const std::string activator = "/usr/bin/systemd-socket-activate";
  if (!exists(activator)) GTEST_SKIP() << "needs " << activator;
  TempDir dir;
  const std::string socket = dir.file("activated.sock");
  ChildProcess daemon(
      {activator, "-l", socket, serviceManagerPath(), "--pid-file", dir.file("manager.pid")}, {},
      dir.file("log"));
  ASSERT_TRUE(waitUntil([&] { return isListening(socket); }));
  const CommandResult list =
      runCommand({toolPath(), "list"}, {"QUORVEL_SERVICE_MANAGER=" + socket});
  EXPECT_EQ(list.out, "Found 0 services:\n");
  EXPECT_EQ(list.exitCode, 0) << list.err;
  ASSERT_TRUE(waitUntil([&] { return exists(dir.file("manager.pid")); }));
  EXPECT_TRUE(contains(readFile(dir.file("log")), ", socket passed in by systemd)"));
  daemon.signal(SIGTERM);
  const int status = daemon.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(isSocket(socket));
  EXPECT_FALSE(exists(dir.file("manager.pid")));
}

TEST(Logging, AStandardErrorNobodyReadsNeverStopsTheDaemon) {
  TempDir dir;
  const std::string fifo = dir.file("stderr");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The test holds the reading end and reads nothing until the end.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string socket = dir.file("manager.sock");
  ChildProcess daemon({serviceManagerPath(), "--socket", socket, "-v"}, {}, fifo);
  ASSERT_TRUE(waitUntil([&] { return RawWirePeer(socket).hello() == quorvel::kOk; }));
  RawWirePeer client(socket);
  ASSERT_EQ(client.hello(), quorvel::kOk);
  // Each request is a log line under -v: far more than the pipe holds.
  std::vector<std::u16string> names;
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(client.listAll(&names)) << "request " << i;
  const CommandResult list =
      runCommand({toolPath(), "list"}, {"QUORVEL_SERVICE_MANAGER=" + socket}, milliseconds(5000));
  EXPECT_EQ(list.out, "Found 0 services:\n");
  const std::string before = tolvane::testing::readDescriptor(reader);
  EXPECT_LT(before.size(), 3000u * 40) << "the pipe took every line: nothing was tested";
  daemon.signal(SIGTERM);
  const int status = daemon.wait(milliseconds(5000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string after = tolvane::testing::readDescriptor(reader);
  ::close(reader);
  EXPECT_TRUE(contains(after, " log lines dropped\n" + std::string(kInfo) + "stopping on SIGTERM"))
      << after;
  EXPECT_EQ(after.rfind(kWarning, 0), 0u) << after;
}

}  // namespace
}  // namespace tolvane::testing
