#include "bench/posix_io.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quorvel::bench {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool writeAll(int fd, const void* data, size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

bool readExactly(int fd, void* data, size_t count) {
  auto* bytes = static_cast<char*>(data);
  while (count > 0) {
    const ssize_t got = ::read(fd, bytes, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    struct pollfd watch = {fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

namespace {

// Reaps pid if it is an ended child of ours; true when it is gone. A process
// that is not our child counts as gone once signal 0 no longer reaches it.
bool reapIfEnded(pid_t pid, int* status) {
  int ended = 0;
  pid_t done;
  while ((done = ::waitpid(pid, &ended, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == pid) {
    if (status != nullptr) *status = ended;
    return true;
  }
  return done < 0 && errno == ECHILD && ::kill(pid, 0) != 0;
}

// For kernels or tools without pidfds (valgrind, for one): look every few
// milliseconds until the deadline.
bool pollForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reapIfEnded(pid, status)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  // The system call directly: the C library's wrapper is missing or
  // declared without C linkage on some versions.
  UniqueFd watcher(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!watcher.valid() && errno == ENOSYS) return pollForExit(pid, timeout, status);
  // ESRCH: the process is already gone (and reaped, or never ours).
  if (!watcher.valid()) return errno == ESRCH;
  if (!waitReadable(watcher.get(), timeout)) return false;
  (void)reapIfEnded(pid, status);
  return true;
}

void stopProcess(pid_t pid) {
  using std::chrono::milliseconds;
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  if (waitForExit(pid, milliseconds(3000))) return;
  ::kill(pid, SIGKILL);
  (void)waitForExit(pid, milliseconds(3000));
}

}  // namespace quorvel::bench
