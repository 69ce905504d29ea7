/*
 * Forks a child that connects to the manager socket as a raw peer, optionally under another uid,
 * registers each name and greets each extra connection, sending each int32 status up a report
 * pipe. The child then blocks on a release pipe until it reads end of file. The parent waits up to
 * 10 s for every status, or leaves the statuses empty. The destructor kills with SIGKILL, reaps,
 * then closes the release end.
 */
#include "tests/e2e/forked_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

// Runs in the child: only plain calls, no test assertions.
[[noreturn]] void runChild(const std::string& socketPath, const std::vector<std::u16string>& names,
                           uid_t uid, size_t extraConnections, int report, int release) {
  // The uid doubles as the gid; the gid is set first because once the uid is dropped the gid could
  // no longer change.
  if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(3);
  RawWirePeer peer(socketPath);
  for (const std::u16string& name : names) {
    // An unconnected peer still reports kNoAnswer per name, so the parent gets one status each.
    const int32_t status = peer.connected() ? peer.registerName(name, 1) : kNoAnswer;
    if (::write(report, &status, sizeof(status)) != sizeof(status)) _exit(4);
  }
  std::vector<std::unique_ptr<RawWirePeer>> extras;
  for (size_t i = 0; i < extraConnections; ++i) {
    extras.push_back(std::make_unique<RawWirePeer>(socketPath));
    const int32_t status = extras.back()->connected() ? extras.back()->hello() : kNoAnswer;
    if (::write(report, &status, sizeof(status)) != sizeof(status)) _exit(4);
  }
  char byte = 0;
  // Returns at end of file: the test closed its end.
  while (::read(release, &byte, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

bool readWithin(int fd, void* data, size_t size, int timeoutMs) {
  size_t got = 0;
  while (got < size) {
    pollfd entry = {fd, POLLIN, 0};
    // The timeout restarts for each read, so data trickling in can take longer than timeoutMs in
    // total.
    if (::poll(&entry, 1, timeoutMs) <= 0) return false;
    const ssize_t result = ::read(fd, static_cast<char*>(data) + got, size - got);
    if (result < 0 && errno == EINTR) continue;
    // A result of 0 is end of file: the child exited before writing everything.
    if (result <= 0) return false;
    got += static_cast<size_t>(result);
  }
  return true;
}

}  // namespace

ForkedPeer::ForkedPeer(const std::string& socketPath, const std::vector<std::u16string>& names,
                       uid_t uid, size_t extraConnections) {
  int report[2];
  int release[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  // A failed fork leaves pid_ at -1, so statuses stay empty and kill and reap do nothing.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(release[1]);
    runChild(socketPath, names, uid, extraConnections, report[1], release[0]);
  }
  ::close(report[1]);
  ::close(release[0]);
  release_ = release[1];
  // Two names and one extra connection expect three values, 12 bytes.
  std::vector<int32_t> statuses(names.size() + extraConnections);
  if (pid_ > 0 &&
      readWithin(report[0], statuses.data(), statuses.size() * sizeof(int32_t), 10000)) {
    statuses_ = std::move(statuses);
  }
  ::close(report[0]);
}

ForkedPeer::~ForkedPeer() {
  kill(SIGKILL);
  reap();
  exitNormally();
}

void ForkedPeer::exitNormally() {
  if (release_ >= 0) ::close(release_);
  release_ = -1;
}

void ForkedPeer::kill(int signalNumber) {
  if (pid_ > 0) ::kill(pid_, signalNumber);
}

bool ForkedPeer::reap() {
  if (pid_ <= 0) return true;
  const bool ended = waitUntil([this] {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == pid_;
  });
  // On timeout pid_ stays set, so a later reap can try again.
  if (ended) pid_ = -1;
  return ended;
}

}  // namespace tolvane::testing
