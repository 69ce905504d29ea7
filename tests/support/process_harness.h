// Helpers for end-to-end tests: temporary directories, child processes with
// captured output, and private service managers and services started on a
// socket of the test's own. Every helper owns what it starts and stops it in
// its destructor, so a failing test leaves nothing running. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tolvane::testing {

using std::chrono::milliseconds;

// Paths of the built programs.
std::string toolPath();            // tolvane
std::string serviceManagerPath();  // quorvel-service-manager
std::string testServicePath();     // quorvel-test-service
std::string sampleServicesPath();  // quorvel-sample-services
std::string monitorPath();         // quorvel-monitor

// argv prefixed with setpriv so that it runs as uid, with the same gid and no
// other groups (needs root); argv itself for uid 0.
std::vector<std::string> asUser(uid_t uid, std::vector<std::string> argv);

using quorvel::testing::TempDir;  // platform/testing: shared with the unit tests

struct CommandResult {
  std::string out;     // standard output (or both streams, for runCombined)
  std::string err;     // standard error (empty for runCombined)
  int exitCode = -1;   // -1 when the process did not exit normally
  int termSignal = 0;  // the signal that ended it, if any
  bool timedOut = false;
};

// Environment for a child: the test's environment with these NAME=VALUE
// entries added or replaced. An entry "NAME" alone (no '=') removes NAME.
using EnvChanges = std::vector<std::string>;

// Runs argv[0] with argv, standard input from /dev/null, standard output and
// standard error captured separately. Killed (SIGKILL) after timeout.
CommandResult runCommand(const std::vector<std::string>& argv, const EnvChanges& env = {},
                         milliseconds timeout = milliseconds(20000));

// As runCommand, with standard output and standard error on one pipe (2>&1):
// result.out holds the interleaved bytes.
CommandResult runCombined(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          milliseconds timeout = milliseconds(20000));

// A child process that runs while the test works. Output goes where the
// caller says (a file path, or /dev/null when empty). Killed with SIGKILL and
// reaped in the destructor unless already reaped.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {},
               const std::string& outputFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signalNumber);
  // Waits for the child to end; returns the wait status, or -1 on timeout.
  int wait(milliseconds timeout = milliseconds(10000));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Polls predicate every few milliseconds until it holds or timeout passes.
bool waitUntil(const std::function<bool()>& predicate, milliseconds timeout = milliseconds(5000));

using quorvel::testing::readFile;
std::vector<std::string> readLines(const std::string& path);
// What fd gives until its end, or, when it does not block, until it has
// nothing more for now.
std::string readDescriptor(int fd);

// A service manager on a socket in its own temporary directory, started with
// --daemon, --pid-file (so it serves once the constructor returns) and
// --log-file, and stopped with SIGTERM, then SIGKILL, in the destructor.
class PrivateServiceManager {
 public:
  explicit PrivateServiceManager(const std::vector<std::string>& extraArgs = {});
  ~PrivateServiceManager();
  PrivateServiceManager(const PrivateServiceManager&) = delete;
  PrivateServiceManager& operator=(const PrivateServiceManager&) = delete;

  // Kills the daemon with SIGKILL, as a crash would, and starts a new one on
  // the same socket with the same options; true once the new one serves.
  bool restart();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socketPath_; }
  // QUORVEL_SERVICE_MANAGER=<socket>, for a child's environment.
  EnvChanges env() const { return {"QUORVEL_SERVICE_MANAGER=" + socketPath_}; }
  // What the daemon wrote to its log file so far (timestamped lines).
  std::string log() const;
  const TempDir& dir() const { return dir_; }

 private:
  void start();

  TempDir dir_;
  std::string socketPath_;
  std::vector<std::string> extraArgs_;
  pid_t pid_ = -1;
};

// A program started with --daemon and --pid-file against a manager (so every
// name is registered once the constructor returns), killed with SIGKILL in the
// destructor or by kill(). Used for quorvel-test-service and
// quorvel-sample-services; the caller gives the program's other arguments.
class DaemonizedProcess {
 public:
  DaemonizedProcess(const PrivateServiceManager& manager, const std::string& program,
                    const std::vector<std::string>& args);
  ~DaemonizedProcess();
  DaemonizedProcess(const DaemonizedProcess&) = delete;
  DaemonizedProcess& operator=(const DaemonizedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Exit status of the --daemon invocation and what it wrote to stderr.
  int launchStatus() const { return launchStatus_; }
  const std::string& launchError() const { return launchError_; }
  void kill(int signalNumber = 9);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int launchStatus_ = -1;
  std::string launchError_;
};

// quorvel-test-service registering names with the given options, logging its
// transactions to a file of its own.
class TestService {
 public:
  TestService(const PrivateServiceManager& manager, const std::vector<std::string>& names,
              const std::vector<std::string>& options = {});

  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }
  void kill(int signalNumber = 9) { process_.kill(signalNumber); }
  // The transaction log, one entry per line (newline removed), without the
  // caller's " uid=U pid=P" (tests of what was sent need not know who sent it).
  std::vector<std::string> transactions() const;
  // The transaction log as written, callers included.
  std::vector<std::string> transactionsWithCallers() const { return readLines(logPath_); }

 private:
  TempDir logDir_;
  std::string logPath_;
  DaemonizedProcess process_;
};

// quorvel-test-service registering names as uid (needs root), started with
// --daemon, so that its names are registered, or refused, once the
// constructor returns. launcher, when given, runs it (a command that ends by
// running its arguments, such as prlimit). Killed in the destructor.
class ServiceAsUser {
 public:
  ServiceAsUser(const PrivateServiceManager& manager, uid_t uid,
                const std::vector<std::string>& names,
                const std::vector<std::string>& launcher = {});
  ~ServiceAsUser() { kill(); }
  ServiceAsUser(const ServiceAsUser&) = delete;
  ServiceAsUser& operator=(const ServiceAsUser&) = delete;

  const CommandResult& launch() const { return launch_; }
  std::vector<std::string> transactions() const;
  void kill();

 private:
  TempDir dir_;
  CommandResult launch_;
  pid_t pid_ = -1;
};

}  // namespace tolvane::testing
