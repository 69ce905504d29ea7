// quorvel-service-manager's start and stop as a user or a script sees them:
// options, --daemon and --pid-file, a second daemon on a taken path, a stale
// socket file, shutdown on SIGTERM, SIGINT and SIGQUIT, and --check-policy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/utils/status.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

// Uses lstat, so a symlink that points at a socket does not count. A missing path, or anything
// that is not itself a socket, gives false.
bool socketFileExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The pid of the process listening on the socket, as the kernel reports it.
pid_t listenerPid(const RawWirePeer& peer) {
  // SO_PEERCRED reports the process that owned the listening end when the connection was made, so
  // this is the daemon's pid rather than the launcher's.
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // Returns -1 when the kernel refuses the query.
  if (::getsockopt(peer.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  return credentials.pid;
}

// Runs a --daemon launch with its output in a file (the detached daemon keeps
// that open) and returns the launcher's exit status, or -1.
int launch(const TempDir& dir, const std::vector<std::string>& argv, const EnvChanges& env = {}) {
  // The launcher's output goes to launch.log, which the tests print when a launch fails.
  ChildProcess launcher(argv, env, dir.file("launch.log"));
  const int status = launcher.wait();
  // The result is -1 when wait fails or when a signal killed the launcher, so it cannot be
  // mistaken for a real exit code from 0 to 255.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kills (SIGKILL) the daemon whose pid a started --daemon wrote, at scope end.
struct DaemonByPidFile {
  explicit DaemonByPidFile(std::string path) : pidFile(std::move(path)) {}
  ~DaemonByPidFile() {
    // atol gives 0 for an empty file or for text that is not a number. The guard keeps kill(0,
    // ...) from signalling the test's whole process group.
    if (const pid_t daemon = pid(); daemon > 0) ::kill(daemon, SIGKILL);
  }
  pid_t pid() const { return static_cast<pid_t>(std::atol(readFile(pidFile).c_str())); }
  std::string pidFile;
};

// The help check is a prefix test, because rfind with a start position of 0 can match only at
// offset 0. Each bad option must give exit status 2, its own message followed by the shared hint
// line, and an empty stdout.
TEST(ServiceManagerStart, PrintsUsageForHelpAndRefusesBadOptionsWithStatusTwo) {
  const CommandResult help = runCommand({serviceManagerPath(), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: quorvel-service-manager [options]\n", 0), 0u);
  EXPECT_TRUE(help.err.empty());
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"--frob"}, "quorvel-service-manager: unknown option: --frob\n"},
      {{"--call-timeout-ms", "soon"},
       "quorvel-service-manager: --call-timeout-ms: 'soon' is not a whole number from 1 to "
       "86400000\n"},
      {{"--socket"}, "quorvel-service-manager: option needs a value: --socket\n"},
  };
  for (const Case& test : cases) {
    std::vector<std::string> argv = {serviceManagerPath()};
    argv.insert(argv.end(), test.words.begin(), test.words.end());
    const CommandResult result = runCommand(argv);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err,
              test.err + "Try 'quorvel-service-manager --help' for more information.\n");
    EXPECT_TRUE(result.out.empty());
  }
}

TEST(ServiceManagerStart, ReturnsFromDaemonOnlyOnceServingAndRecordsItsPid) {
  TempDir dir;
  // The directory above the socket does not exist yet.
  const std::string socket = dir.file("run/quorvel/manager.sock");
  DaemonByPidFile daemon(dir.file("manager.pid"));
  // With --daemon, a launcher exit of 0 must mean the detached child is already accepting
  // connections. The pid file, the log file and both missing parent directories are all created by
  // the daemon.
  ASSERT_EQ(launch(dir, {serviceManagerPath(), "--socket", socket, "--daemon", "--pid-file",
                         daemon.pidFile, "--log-file", dir.file("manager.log")}),
            0)
      << readFile(dir.file("launch.log"));
  // No waiting: serving is what the exit status promised.
  RawWirePeer peer(socket);
  ASSERT_TRUE(peer.connected());
  EXPECT_EQ(peer.hello(), quorvel::kOk);
  // The pid file holds the decimal pid and a newline. Matching it against the kernel's peer
  // credentials shows that the file names the process actually listening.
  EXPECT_EQ(readFile(daemon.pidFile), std::to_string(listenerPid(peer)) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits. Any user may connect to the socket, while the
  // directories it made are 0755.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(dir.file("run/quorvel").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST(ServiceManagerStart, TakesItsSocketPathFromTheEnvironment) {
  TempDir dir;
  DaemonByPidFile daemon(dir.file("manager.pid"));
  // No --socket is given, so QUORVEL_SERVICE_MANAGER alone decides where the daemon listens.
  ASSERT_EQ(launch(dir,
                   {serviceManagerPath(), "--daemon", "--pid-file", daemon.pidFile, "--log-file",
                    dir.file("manager.log")},
                   {"QUORVEL_SERVICE_MANAGER=" + dir.file("env.sock")}),
            0)
      << readFile(dir.file("launch.log"));
  EXPECT_EQ(RawWirePeer(dir.file("env.sock")).hello(), quorvel::kOk);
}

TEST(ServiceManagerStart, RefusesToStartWhereALiveManagerAnswers) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  // Without --daemon, runCommand waits for this second process, which must exit 1 and never touch
  // the first one's socket.
  const CommandResult second = runCommand({serviceManagerPath(), "--socket", manager.socketPath()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "quorvel-service-manager: error: a service manager is already serving at " +
                            manager.socketPath() + "\n");
  // The first one is untouched.
  EXPECT_EQ(RawWirePeer(manager.socketPath()).hello(), quorvel::kOk);
}

TEST(ServiceManagerStart, ReplacesAStaleSocketFile) {
  TempDir dir;
  const std::string socket = dir.file("manager.sock");
  {
    // A socket file whose listener is gone, as a crashed manager leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The temporary path, including its terminating null, must fit in sun_path.
    std::strcpy(address.sun_path, socket.c_str());
    // bind creates the socket file. Closing the descriptor without listen leaves a path where
    // connections are refused, which the manager must treat as stale and replace.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  // Confirms that the setup really left a socket file behind, so the test is not passing on an
  // empty path.
  ASSERT_TRUE(socketFileExists(socket));
  DaemonByPidFile daemon(dir.file("manager.pid"));
  ASSERT_EQ(launch(dir, {serviceManagerPath(), "--socket", socket, "--daemon", "--pid-file",
                         daemon.pidFile, "--log-file", dir.file("manager.log")}),
            0)
      << readFile(dir.file("launch.log"));
  EXPECT_EQ(RawWirePeer(socket).hello(), quorvel::kOk);
}

TEST(ServiceManagerStart, RefusesAPathHoldingSomethingOtherThanASocket) {
  TempDir dir;
  const std::string path = dir.file("not-a-socket");
  { std::ofstream(path) << "keep me\n"; }
  const CommandResult result = runCommand({serviceManagerPath(), "--socket", path});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "quorvel-service-manager: error: " + path + " exists and is not a socket\n");
  // The regular file keeps its contents, so the refusal happens before anything is unlinked.
  EXPECT_EQ(readFile(path), "keep me\n");
}

TEST(ServiceManagerStop, RemovesTheSocketAndPidFileAndExitsCleanlyOnEachStopSignal) {
  for (const int stopSignal : {SIGTERM, SIGINT, SIGQUIT}) {
    // sigabbrev_np returns the name without its prefix, for example "TERM" for SIGTERM. The
    // expected last log line adds "SIG" back.
    const std::string name = sigabbrev_np(stopSignal);
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string socket = dir.file("manager.sock");
    // The daemon runs in the foreground, so the ChildProcess pid is the manager itself and wait
    // returns its own status.
    ChildProcess daemon(
        {serviceManagerPath(), "--socket", socket, "--pid-file", dir.file("manager.pid")}, {},
        dir.file("log"));
    // Polls with fresh connections until a hello succeeds, because a foreground start gives no
    // other readiness signal.
    ASSERT_TRUE(waitUntil([&] { return RawWirePeer(socket).hello() == quorvel::kOk; }));
    RawWirePeer service(socket);
    // A registered name gives the daemon a live client, which the stop must disconnect (checked by
    // closedByPeer).
    ASSERT_EQ(service.registerName(u"held", 1), quorvel::kOk);
    daemon.signal(stopSignal);
    const int status = daemon.wait();
    // The process must exit normally with status 0 rather than die from the signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(socketFileExists(socket));
    // A nonzero access result means the pid file was removed.
    EXPECT_NE(::access(dir.file("manager.pid").c_str(), F_OK), 0);
    EXPECT_TRUE(service.closedByPeer());
    const std::vector<std::string> log = readLines(dir.file("log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "quorvel-service-manager: info: listening on " + socket + " (pid " +
                               std::to_string(daemon.pid()) + ")");
    EXPECT_EQ(log.back(),
              "quorvel-service-manager: info: stopping on SIG" + name + ", removing " + socket);
  }
}

TEST(ServiceManagerStop, RemovesTheSocketDirectoriesItMadeWhenTheyAreLeftEmpty) {
  struct Case {
    const char* what;
    bool madeBefore;  // the directories existed before the start
    bool registers;   // a name is registered, so the name record stays there
    bool directoriesStay;
  };
  // Only directories the daemon created itself, and that are empty at stop, are removed.
  // Directories that existed before the start, or that still hold the name record, stay.
  const Case cases[] = {
      {"made by the daemon", false, false, false},
      {"there before", true, false, true},
      {"holding the name record", false, true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    if (test.madeBefore) {
      // Creating both levels first makes them pre-existing, so the daemon must leave them alone.
      ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(dir.file("run/quorvel").c_str(), 0755), 0);
    }
    const std::string socket = dir.file("run/quorvel/manager.sock");
    ChildProcess daemon({serviceManagerPath(), "--socket", socket}, {}, dir.file("log"));
    ASSERT_TRUE(waitUntil([&] { return RawWirePeer(socket).hello() == quorvel::kOk; }));
    std::optional<RawWirePeer> service;  // connected until the stop: the record holds its name
    if (test.registers) {
      service.emplace(socket);
      ASSERT_EQ(service->registerName(u"held", 1), quorvel::kOk);
    }
    daemon.signal(SIGTERM);
    // A raw wait status of 0 means a normal exit with code 0.
    ASSERT_EQ(daemon.wait(), 0) << readFile(dir.file("log"));
    EXPECT_FALSE(socketFileExists(socket));
    EXPECT_EQ(::access(dir.file("run/quorvel").c_str(), F_OK) == 0, test.directoriesStay);
    EXPECT_EQ(::access(dir.file("run").c_str(), F_OK) == 0, test.directoriesStay);
  }
}

TEST(ServiceManagerCheckPolicy, ReportsAsAReloadWouldAndServesNothing) {
  TempDir dir;
  {
    // The good policy names a known action. The bad one puts "fly" on its third line, which is why
    // its expected error reads ":3:".
    std::ofstream(dir.file("good.toml")) << "[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\n";
  }
  { std::ofstream(dir.file("bad.toml")) << "[[rule]]\neffect = \"allow\"\nactions = [\"fly\"]\n"; }
  struct Case {
    std::string file;
    int exitCode;
    std::string out;
    std::string err;
  };
  // Success prints the rule and reservation counts to stdout. Both failures exit 1 with the reason
  // on stderr and nothing on stdout.
  const Case cases[] = {
      {dir.file("good.toml"), 0,
       "access policy " + dir.file("good.toml") + ": 1 rule, 0 reservations\n", ""},
      {dir.file("bad.toml"), 1, "",
       "quorvel-service-manager: error: " + dir.file("bad.toml") +
           ":3: unknown action \"fly\" (actions are \"register\", \"call\", \"monitor\" and "
           "\"replace\")\n"},
      {dir.file("absent.toml"), 1, "",
       "quorvel-service-manager: error: " + dir.file("absent.toml") +
           ": no such access policy file\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    const CommandResult result = runCommand(
        {serviceManagerPath(), "--socket", dir.file("m.sock"), "--check-policy", test.file});
    EXPECT_EQ(result.exitCode, test.exitCode);
    EXPECT_EQ(result.out, test.out);
    EXPECT_EQ(result.err, test.err);
    // The socket file must not appear for any of the three cases, whether the check passes or
    // fails.
    EXPECT_FALSE(socketFileExists(dir.file("m.sock")));
  }
}

}  // namespace
}  // namespace tolvane::testing
