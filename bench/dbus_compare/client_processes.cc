/*
 * Forks one process per client; each connects, makes a warm-up call, writes a ready byte into its
 * own report pipe, then blocks on a shared release pipe. The parent waits for every ready byte,
 * then closes the release pipe's last write end so all children see end of file together. It then
 * reads one ClientReport per child from that child's report pipe. ClientProcess destructors stop
 * and reap the children on every return path, including each early nullopt return.
 */
#include "bench/dbus_compare/client_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "bench/posix_io.h"

namespace quorvel::bench {
namespace {

using std::chrono::milliseconds;
// Bounds each client's connect plus warm-up call before the release; the caller's timeout covers
// only the timed part.
constexpr milliseconds kConnectTimeout(15000);
// The one byte a child writes after its warm-up call succeeded; any other byte read in its place
// counts as not ready.
constexpr char kReady = 'r';

// One forked client and the read end of its report pipe; stopped and reaped
// on destruction whether or not it finished.
struct ClientProcess {
  // -1 until forked; the destructor passes this value to stopProcess as it stands.
  pid_t pid = -1;
  UniqueFd reports;
  ClientProcess() = default;
  ClientProcess(ClientProcess&&) = default;
  ~ClientProcess() { stopProcess(pid); }
};

// The forked process's whole life: connect, warm up, wait for the release
// (end of file on releaseFd), measure, report.
[[noreturn]] void runClient(const ClientFactory& connect, const TimedPart& timedPart, int releaseFd,
                            int reportFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A null client or a failed warm-up ends the child with status 1 before any ready byte, so the
  // parent's waitForByte sees end of file or times out and the run fails.
  std::unique_ptr<EchoClient> client = connect();
  if (!client || !client->callSmall()) _exit(1);
  if (!writeAll(reportFd, &kReady, 1)) _exit(1);
  char ignored = 0;
  (void)::read(releaseFd, &ignored, 1);
  // Reached once read returns, normally with end of file when the parent closed the release pipe;
  // the read's result is not checked.
  const ClientReport report = timedPart(*client);
  // _exit skips destructors and exit handlers copied from the parent; the struct's raw bytes are
  // read back by the same binary, so their layout matches.
  _exit(writeAll(reportFd, &report, sizeof report) ? 0 : 1);
}

// False on timeout, on end of file (the child exited early) or on any byte other than `expected`.
bool waitForByte(int fd, char expected, milliseconds timeout) {
  char byte = 0;
  return waitReadable(fd, timeout) && readExactly(fd, &byte, 1) && byte == expected;
}

}  // namespace

std::optional<std::vector<ClientReport>> runClientProcesses(size_t count,
                                                            const ClientFactory& connect,
                                                            const TimedPart& timedPart,
                                                            milliseconds timeout) {
  int release[2];
  if (::pipe2(release, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd releaseRead(release[0]);
  UniqueFd releaseWrite(release[1]);
  // Built before any fork so that an early return destroys every entry and stops the children
  // forked so far.
  std::vector<ClientProcess> clients(count);
  for (ClientProcess& client : clients) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    client.reports = UniqueFd(report[0]);
    // The parent's copy closes at the end of each iteration, leaving the child as the only writer,
    // so the child's exit shows up as end of file.
    UniqueFd reportWrite(report[1]);
    client.pid = ::fork();
    if (client.pid == 0) {
      releaseWrite.reset();  // so that the parent's close alone releases
      runClient(connect, timedPart, releaseRead.get(), reportWrite.get());
    }
    if (client.pid < 0) return std::nullopt;
  }
  for (ClientProcess& client : clients) {
    if (!waitForByte(client.reports.get(), kReady, kConnectTimeout)) return std::nullopt;
  }
  // Later children inherited this write end but each closed its copy right after fork, so this
  // close releases all of them.
  releaseWrite.reset();
  std::vector<ClientReport> reports(count);
  for (size_t i = 0; i < count; ++i) {
    const int fd = clients[i].reports.get();
    // Reports are read in order, so each timeout starts when the parent reaches that child;
    // reports from faster children wait in their pipes.
    if (!waitReadable(fd, timeout) || !readExactly(fd, &reports[i], sizeof reports[i]) ||
        !reports[i].ok) {
      return std::nullopt;
    }
  }
  return reports;
}

}  // namespace quorvel::bench
