/*
 * Starts two private D-Bus buses for the comparison, each under dir_ with a configuration that
 * permits everything and a socket of its own. DbusDaemonBus forks dbus-daemon and learns its
 * address through a pipe the daemon prints to. DbusBrokerBus forks a child that builds a private
 * mount namespace with its own journal socket and sink process, listens on the bus socket, reports
 * the sink's pid, then execs dbus-broker-launch with the socket handed over by socket activation.
 * Destructors stop the processes by pid, and logs collect in files under dir_.
 */
#include "bench/dbus_compare/private_bus.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench/posix_io.h"

namespace quorvel::bench {
namespace {

using std::chrono::milliseconds;
// Bounds each wait for a bus to report that it is up.
constexpr milliseconds kStartTimeout(10000);
constexpr const char* kJournalDir = "/run/systemd/journal";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// PATH is split on ':' and empty entries are skipped; with PATH unset, /usr/bin and /bin are
// searched. Only execute permission is checked.
bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The result is the stream's state after writing, so a failed open or write gives false.
bool writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  return static_cast<bool>(file);
}

// For a forked child about to exec: dies with the comparison even when that
// is killed outright, and writes its output to logPath.
void prepareChild(const std::string& logPath) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The log is close-on-exec itself, but dup2 onto 1 and 2 leaves the copies without that flag, so
  // the exec'd program keeps them.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log >= 0) {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
  }
  // Standard input comes from /dev/null, so the bus program does not share the comparison's input.
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
}

UniqueFd boundUnixSocket(int type, const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, type, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that would not fit sun_path with its terminating NUL gives an invalid fd rather than a
  // truncated address.
  if (!socket.valid() || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return socket;
}

// Reads a line of at most a few hundred bytes from fd, within kStartTimeout.
std::string readLine(int fd) {
  std::string line;
  char byte = 0;
  // Stops at 512 bytes, on a wait longer than kStartTimeout, or at end of file, and each of these
  // returns an empty string; a line is returned only when its newline arrived.
  while (line.size() < 512 && waitReadable(fd, kStartTimeout) && readExactly(fd, &byte, 1)) {
    if (byte == '\n') return line;
    line += byte;
  }
  return {};
}

// The launcher's children (dbus-broker), to be stopped by pid after it.
std::vector<pid_t> childrenOf(pid_t pid) {
  // The kernel's list of children of the launcher's main thread, whitespace-separated pids; an
  // unreadable file gives none.
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::ifstream file(path);
  std::vector<pid_t> children;
  pid_t child = 0;
  while (file >> child) children.push_back(child);
  return children;
}

// In the sink process: keeps the journal socket drained into logFd.
[[noreturn]] void drainJournal(int journal, int logFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // One datagram per recv; a datagram longer than the buffer is truncated to 64 KiB.
  char entry[65536];
  for (;;) {
    const ssize_t got = ::recv(journal, entry, sizeof entry, 0);
    // Interrupted calls are retried; any other error ends the sink.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) _exit(0);
    (void)writeAll(logFd, entry, static_cast<size_t>(got));
    (void)writeAll(logFd, "\n", 1);
  }
}

// In the forked child: the namespace, the journal sink, the listening socket,
// then the launcher. Reports the sink's pid on reportFd once the bus socket
// listens. Returns only on failure, with an exit status.
int launchBroker(const std::string& dir, const std::string& socketPath, int reportFd) {
  // Output of this child and of the launcher it execs goes to broker.log.
  prepareChild(dir + "/broker.log");
  // A new mount namespace, made recursively private so that the tmpfs over /run/systemd stays
  // inside it, gives the broker a journal socket without touching the host's.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run/systemd", "tmpfs", 0, "size=1m,mode=755") != 0 ||
      ::mkdir(kJournalDir, 0755) != 0) {
    std::perror("dbus_compare: private /run/systemd");
    return 2;
  }
  UniqueFd journal = boundUnixSocket(SOCK_DGRAM | SOCK_CLOEXEC, kJournalSocket);
  UniqueFd journalLog(
      ::open((dir + "/journal.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!journal.valid() || !journalLog.valid()) return 3;
  const pid_t sink = ::fork();
  // The death signal setting does not carry over fork, so drainJournal sets it again for the sink.
  if (sink == 0) drainJournal(journal.get(), journalLog.get());
  if (sink < 0) return 4;
  // This process drops its copy, leaving the sink as the journal socket's only reader.
  journal.reset();
  // Not close-on-exec: this descriptor is the one the launcher is handed.
  UniqueFd listener = boundUnixSocket(SOCK_STREAM, socketPath);
  if (!listener.valid() || ::listen(listener.get(), SOMAXCONN) != 0) return 5;
  // The sink's pid is sent only after listen succeeded, so once the parent has it, connections can
  // queue on the listener even before the broker runs.
  if (!writeAll(reportFd, &sink, sizeof sink)) return 6;
  ::close(reportFd);
  // Socket activation passes descriptors from 3 onward; LISTEN_PID must be this pid, which exec
  // keeps.
  if (listener.get() != 3 && ::dup2(listener.get(), 3) != 3) return 7;
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::unsetenv("LISTEN_FDNAMES");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);
  const std::string config = dir + "/bus.conf";
  ::execlp("dbus-broker-launch", "dbus-broker-launch", "--scope", "user", "--config-file",
           config.c_str(), static_cast<char*>(nullptr));
  // Reached only when exec failed; 127 is the usual status for a program that could not be run.
  std::perror("dbus_compare: dbus-broker-launch");
  return 127;
}

}  // namespace

// A session bus on socketPath with EXTERNAL authentication and a default policy allowing every
// send, receive and name ownership.
std::string privateBusConfig(const std::string& socketPath) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socketPath +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Empty when available; compare() treats any non-empty reason as a skip.
std::string dbusDaemonUnavailable() {
  return onPath("dbus-daemon") ? "" : "dbus-daemon is not installed";
}

std::string dbusBrokerUnavailable() {
  if (!onPath("dbus-broker-launch") || !onPath("dbus-broker"))
    return "dbus-broker is not installed";
  // Root is needed for the unshare(CLONE_NEWNS) and the mounts in launchBroker.
  if (::geteuid() != 0) return "dbus-broker needs root here (a private mount namespace)";
  return "";
}

DbusDaemonBus::DbusDaemonBus() {
  const std::string config = dir_.file("bus.conf");
  // On a failed write this returns before forking and sets no address.
  if (!writeTextFile(config, privateBusConfig(dir_.file("bus.sock")))) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    prepareChild(dir_.file("daemon.log"));
    // A copy without close-on-exec: the daemon prints its address there.
    const int addressFd = ::dup(writeEnd.get());
    // The daemon is told the copy's descriptor number, which stays valid across exec.
    const std::string printAddress = "--print-address=" + std::to_string(addressFd);
    const std::string configFile = "--config-file=" + config;
    ::execlp("dbus-daemon", "dbus-daemon", configFile.c_str(), "--nofork", "--nopidfile",
             printAddress.c_str(), static_cast<char*>(nullptr));
    // Exec failed; the child ends without running destructors copied from the parent.
    _exit(127);
  }
  // With the parent's write end closed, readLine sees end of file if the daemon exits without
  // printing.
  writeEnd.reset();
  // address_ is set only when fork succeeded and a whole line arrived within kStartTimeout.
  if (pid_ > 0) address_ = readLine(readEnd.get());
}

DbusDaemonBus::~DbusDaemonBus() { stopProcess(pid_); }

std::string DbusDaemonBus::log() const {
  return quorvel::testing::readFile(dir_.file("daemon.log"));
}

DbusBrokerBus::DbusBrokerBus() {
  const std::string socketPath = dir_.file("bus.sock");
  if (!writeTextFile(dir_.file("bus.conf"), privateBusConfig(socketPath))) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  launcherPid_ = ::fork();
  if (launcherPid_ == 0) {
    // The child drops the read end; launchBroker's return value becomes its exit status.
    readEnd.reset();
    _exit(launchBroker(dir_.path(), socketPath, writeEnd.get()));
  }
  writeEnd.reset();
  if (launcherPid_ < 0) return;
  pid_t sink = -1;
  // The address is set only after the sink pid arrives, which happens after listen; a child that
  // fails earlier exits, and the pipe reaches end of file.
  if (waitReadable(readEnd.get(), kStartTimeout) &&
      readExactly(readEnd.get(), &sink, sizeof sink)) {
    sinkPid_ = sink;
    address_ = "unix:path=" + socketPath;
  }
}

DbusBrokerBus::~DbusBrokerBus() {
  // Broker pids are read from the launcher's children before the launcher is stopped; the sink,
  // forked before the exec, is one of them, so it is skipped there and stopped last.
  const std::vector<pid_t> brokers =
      launcherPid_ > 0 ? childrenOf(launcherPid_) : std::vector<pid_t>{};
  stopProcess(launcherPid_);
  for (const pid_t broker : brokers) {
    if (broker != sinkPid_) stopProcess(broker);
  }
  stopProcess(sinkPid_);
}

// broker.log holds launcher and broker output; journal.log holds the datagrams they sent to the
// private journal socket.
std::string DbusBrokerBus::log() const {
  return quorvel::testing::readFile(dir_.file("broker.log")) +
         quorvel::testing::readFile(dir_.file("journal.log"));
}

}  // namespace quorvel::bench
