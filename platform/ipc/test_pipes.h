// Pipes and child processes for the text-stream tests: capture what a stream
// writes, in this process or in a child. Test-only; every descriptor is owned
// and closed by its holder. Not thread-safe.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct TestPipe {
  TestPipe() {
    int fds[2] = {-1, -1};
    if (::pipe(fds) == 0) {
      readEnd.reset(fds[0]);
      writeEnd.reset(fds[1]);
    }
  }
  bool valid() const { return readEnd.get() >= 0; }

  OwnedFd readEnd;
  OwnedFd writeEnd;
};

// Reads every descriptor until each reports end of file, draining them side
// by side so a writer blocked on one pipe never stalls the other. False when
// no byte arrives for timeoutMs.
inline bool readUntilClosed(const std::vector<int>& fds, std::vector<std::string>* captured,
                            int timeoutMs = 20000) {
  captured->assign(fds.size(), std::string());
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  size_t stillOpen = fds.size();
  while (stillOpen > 0) {
    const int ready = ::poll(open.data(), open.size(), timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd < 0 || open[i].revents == 0) continue;
      char buffer[16384];
      const ssize_t got = ::read(open[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        (*captured)[i].append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[i].fd = -1;  // poll ignores negative descriptors
        --stillOpen;
      }
    }
  }
  return true;
}

// Waits for a child; its exit code, or -1 when it did not exit normally.
inline int waitForExitCode(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel::testing
