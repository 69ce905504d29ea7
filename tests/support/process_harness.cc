/*
 * Starts programs in child processes for the end-to-end tests and collects what they leave behind.
 * spawn forks and execs with chosen descriptors as 0, 1 and 2. run wraps it with pipes, drains
 * them until end of file or a deadline, then waits out the rest of that deadline. The manager and
 * the services are started through a --daemon launcher whose exit status decides whether the pid
 * file is read. They are stopped by signals and polled with processGone until they are reaped or
 * become zombies.
 */
#include "tests/support/process_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptor owner for the harness's own pipes.
class OwnedFd {
 public:
  // -1 means no descriptor. Copying is deleted so that no two owners close the same number.
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Marks the slot -1 after closing, so a later reset or the destructor closes nothing twice.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The name is the text before the first '='. Every entry "NAME=..." is dropped first, and the
// change is added back only if it has '='. So {"A=1", "A"} leaves no A. Matching on "NAME=" keeps
// "AB=2" when the change is for A.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(
        env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// The pointers point into words, so words must outlive the result and must not grow. The final
// nullptr ends the array for execve.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> result;
  for (std::string& w : words) result.push_back(w.data());
  result.push_back(nullptr);
  return result;
}

// Forks and execs argv with the given descriptors as fds 0, 1 and 2.
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& changes, int in, int out,
            int err) {
  // Everything execve needs is built before fork, so the child does no allocation between fork and
  // exec.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(changes);
  std::vector<char*> argPointers = pointers(args);
  std::vector<char*> envPointers = pointers(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only descriptors 0 to 2 should reach the program. The harness's pipe ends are also
    // O_CLOEXEC.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argPointers[0], argPointers.data(), envPointers.data());
    // Reached only when execve returned; 127 marks the failed exec.
    const char message[] = "harness: exec failed\n";
    (void)!::write(2, message, sizeof message - 1);
    _exit(127);
  }
  return pid;
}

// Polls every 2 ms. Past the deadline it sets *timedOut, kills with SIGKILL and blocks until
// reaped, so it never leaves a zombie. Returns the raw wait status, or -1 on a waitpid error other
// than EINTR. *timedOut is only ever set to true, never cleared.
int waitWithTimeout(pid_t pid, milliseconds timeout, bool* timedOut) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      *timedOut = true;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Leaves exitCode at -1 for a signalled child. A run ended by SIGPIPE gives termSignal 13 and
// exitCode -1.
void fillResult(int status, CommandResult* result) {
  if (WIFEXITED(status)) result->exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result->termSignal = WTERMSIG(status);
}

// Reads the pipes until both reach end of file or the deadline passes.
void drain(int outFd, int errFd, std::string* out, std::string* err, Clock::time_point deadline) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  // For runCombined errFd is -1; poll skips negative entries, so only one stream has to reach its
  // end.
  int open = errFd >= 0 ? 2 : 1;
  if (errFd < 0) fds[1].fd = -1;
  char buffer[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error stops reading with whatever has arrived.
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

CommandResult run(const std::vector<std::string>& argv, const EnvChanges& env, milliseconds timeout,
                  bool combined) {
  CommandResult result;
  int outPipe[2];
  int errPipe[2] = {-1, -1};
  // If a pipe cannot be made, the default result (exitCode -1) comes back without running
  // anything.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (!combined && ::pipe2(errPipe, O_CLOEXEC) != 0) return result;
  // In a combined run the error slots hold -1, which OwnedFd ignores.
  OwnedFd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);
  OwnedFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const pid_t pid =
      spawn(argv, env, devNull.get(), outWrite.get(), combined ? outWrite.get() : errWrite.get());
  // The parent must drop its write ends, or drain never sees end of file and waits for the
  // deadline. Descendants that keep the child's output open also delay end of file.
  outWrite.reset();
  errWrite.reset();
  if (pid < 0) return result;
  const auto deadline = Clock::now() + timeout;
  drain(outRead.get(), errRead.get(), &result.out, &result.err, deadline);
  // One deadline covers draining and waiting. Clamping to 0 lets waitWithTimeout check once and
  // then kill.
  const auto left = std::max<milliseconds::rep>(
      0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
  fillResult(waitWithTimeout(pid, milliseconds(left), &result.timedOut), &result);
  return result;
}

// Anything that does not parse as a positive integer yields -1, which callers treat as not
// started.
pid_t readPidFile(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

// Detached programs are orphaned when their launcher exits; as a subreaper
// the test process inherits them and can reap them itself, so an ended one
// never lingers as a zombie that still answers kill(pid, 0).
[[maybe_unused]] const bool adoptsOrphans = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

// Own children are reaped here; done == 0 means still running. For another process, a failing
// kill(pid, 0) means it is gone. Otherwise the state letter follows ") " in /proc stat. rfind
// copes with a ')' inside the command name: in "42 (a)b) Z 1", close + 2 is 'Z'.
bool processGone(pid_t pid) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid) return true;
  if (done == 0) return false;
  // Not our child: look at it from outside.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Sends SIGTERM, then SIGKILL if the process is still there after a while.
void terminate(pid_t pid) {
  // Gives up when SIGTERM cannot be delivered, since the process is already gone or not
  // signalable. Each phase waits up to 3 s.
  if (pid <= 0) return;
  if (::kill(pid, SIGTERM) != 0) return;
  if (waitUntil([pid] { return processGone(pid); }, milliseconds(3000))) return;
  ::kill(pid, SIGKILL);
  waitUntil([pid] { return processGone(pid); }, milliseconds(3000));
}

}  // namespace

std::string toolPath() { return TOLVANE_TOOL_PATH; }
std::string serviceManagerPath() { return QUORVEL_SERVICE_MANAGER_PROGRAM; }
std::string testServicePath() { return QUORVEL_TEST_SERVICE_PROGRAM; }
std::string sampleServicesPath() { return QUORVEL_SAMPLE_SERVICES_PROGRAM; }
std::string monitorPath() { return QUORVEL_MONITOR_PROGRAM; }

std::vector<std::string> asUser(uid_t uid, std::vector<std::string> argv) {
  // The ids become setpriv arguments, for example "--reuid=1000".
  if (uid == 0) return argv;
  const std::string id = std::to_string(uid);
  argv.insert(argv.begin(),
              {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return argv;
}

CommandResult runCommand(const std::vector<std::string>& argv, const EnvChanges& env,
                         milliseconds timeout) {
  return run(argv, env, timeout, false);
}

CommandResult runCombined(const std::vector<std::string>& argv, const EnvChanges& env,
                          milliseconds timeout) {
  return run(argv, env, timeout, true);
}

// A failed open passes -1 to spawn. pid_ stays negative if fork fails, and then every method does
// nothing.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::string& outputFile) {
  OwnedFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  OwnedFd out(outputFile.empty()
                  ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                  : ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  pid_ = spawn(argv, env, in.get(), out.get(), out.get());
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::signal(int signalNumber) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signalNumber);
}

// Unlike waitWithTimeout, a timeout here kills nothing. reaped_ stops later signals from reaching
// a reused pid.
int ChildProcess::wait(milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return -1;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// The predicate is checked at least once even with a zero timeout, and once more after the
// deadline passes.
bool waitUntil(const std::function<bool()>& predicate, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Stops at end of file or at any read error, including EAGAIN on a descriptor that does not block.
std::string readDescriptor(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) {
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// socketPath_ can use dir_ because dir_ is declared first and so is built first.
PrivateServiceManager::PrivateServiceManager(const std::vector<std::string>& extraArgs)
    : socketPath_(dir_.file("manager.sock")), extraArgs_(extraArgs) {
  start();
}

// Waits for the old daemon to be gone before starting on the same socket and pid file.
bool PrivateServiceManager::restart() {
  if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) {
    const pid_t pid = pid_;
    waitUntil([pid] { return processGone(pid); }, milliseconds(3000));
  }
  pid_ = -1;
  start();
  return started();
}

// The launcher exits only once the daemon serves. A zero exit within 10 s is the only case that
// reads the pid file, so after any other outcome started() is false. The manager log explains the
// failure.
void PrivateServiceManager::start() {
  std::vector<std::string> argv = {serviceManagerPath(), "--socket",
                                   socketPath_,          "--daemon",
                                   "--pid-file",         dir_.file("manager.pid"),
                                   "--log-file",         dir_.file("manager.log")};
  argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
  // A start that fails says why on the launcher's standard error too.
  OwnedFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  OwnedFd launchLog(
      ::open(dir_.file("launch.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  const pid_t launcher = spawn(argv, {}, in.get(), launchLog.get(), launchLog.get());
  bool timedOut = false;
  const int status = waitWithTimeout(launcher, milliseconds(10000), &timedOut);
  if (!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    pid_ = readPidFile(dir_.file("manager.pid"));
  }
}

PrivateServiceManager::~PrivateServiceManager() { terminate(pid_); }

std::string PrivateServiceManager::log() const { return readFile(dir_.file("manager.log")); }

// launchStatus_ is -1 when the launcher timed out or was ended by a signal.
DaemonizedProcess::DaemonizedProcess(const PrivateServiceManager& manager,
                                     const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program,    "--socket",   manager.socketPath(),
                                   "--daemon", "--pid-file", dir_.file("service.pid")};
  argv.insert(argv.end(), args.begin(), args.end());
  OwnedFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  OwnedFd errors(
      ::open(dir_.file("launch.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  const pid_t launcher = spawn(argv, {}, in.get(), errors.get(), errors.get());
  bool timedOut = false;
  const int status = waitWithTimeout(launcher, milliseconds(10000), &timedOut);
  launchStatus_ = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  launchError_ = readFile(dir_.file("launch.err"));
  if (launchStatus_ == 0) pid_ = readPidFile(dir_.file("service.pid"));
}

DaemonizedProcess::~DaemonizedProcess() { kill(SIGKILL); }

// pid_ becomes -1 even when kill fails, so the destructor signals nothing afterwards.
void DaemonizedProcess::kill(int signalNumber) {
  if (pid_ <= 0) return;
  if (::kill(pid_, signalNumber) == 0) {
    const pid_t pid = pid_;
    waitUntil([pid] { return processGone(pid); }, milliseconds(3000));
  }
  pid_ = -1;
}

namespace {

// The order is --log path, then the options, then the names.
std::vector<std::string> withLog(const std::string& logPath, const std::vector<std::string>& names,
                                 const std::vector<std::string>& options) {
  std::vector<std::string> args = {"--log", logPath};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

}  // namespace

// Cuts from " uid=" up to the space after the pid value: "alpha q uid=0 pid=42 x" becomes "alpha q
// x". A line where the pid ends the line is left whole.
std::vector<std::string> TestService::transactions() const {
  std::vector<std::string> lines = readLines(logPath_);
  for (std::string& line : lines) {
    const size_t uid = line.find(" uid=");
    const size_t pid = uid == std::string::npos ? uid : line.find(" pid=", uid);
    const size_t end = pid == std::string::npos ? pid : line.find(' ', pid + 1);
    if (end != std::string::npos) line.erase(uid, end - uid);
  }
  return lines;
}

// logDir_, logPath_ and process_ are built in declaration order, so the log path exists before the
// service is launched with it.
TestService::TestService(const PrivateServiceManager& manager,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& options)
    : logPath_(logDir_.file("transactions.log")),
      process_(manager, testServicePath(), withLog(logPath_, names, options)) {}

// chown lets the service, running as uid, write its pid file and log into the directory. On
// failure pid_ stays -1 and launch_.exitCode stays -1.
ServiceAsUser::ServiceAsUser(const PrivateServiceManager& manager, uid_t uid,
                             const std::vector<std::string>& names,
                             const std::vector<std::string>& launcher) {
  // The service writes its pid file and log here as its user.
  if (::chown(dir_.path().c_str(), uid, uid) != 0) {
    launch_.err = "cannot hand the service's directory to uid " + std::to_string(uid);
    return;
  }
  std::vector<std::string> argv = {
      testServicePath(),        "--socket", manager.socketPath(),         "--daemon", "--pid-file",
      dir_.file("service.pid"), "--log",    dir_.file("transactions.log")};
  argv.insert(argv.end(), names.begin(), names.end());
  // setpriv wraps the service first, then the launcher is put in front, so the launcher runs
  // setpriv, which runs the service.
  argv = asUser(uid, std::move(argv));
  argv.insert(argv.begin(), launcher.begin(), launcher.end());
  launch_ = runCommand(argv);
  // std::stoi throws if the pid file does not start with a number.
  if (launch_.exitCode == 0) pid_ = std::stoi(readFile(dir_.file("service.pid")));
}

std::vector<std::string> ServiceAsUser::transactions() const {
  return readLines(dir_.file("transactions.log"));
}

// Sends SIGKILL without waiting for the process to end.
void ServiceAsUser::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  pid_ = -1;
}

}  // namespace tolvane::testing
