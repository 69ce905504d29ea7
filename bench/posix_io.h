// Small POSIX helpers for the benchmark program: an owning descriptor, whole
// reads and writes that retry on EINTR, and a bounded wait for a process to
// end. Each object is owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <utility>

namespace quorvel::bench {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Writes all count bytes; false on any error.
[[nodiscard]] bool writeAll(int fd, const void* data, size_t count);
// Reads exactly count bytes; false on error or end of file before that.
[[nodiscard]] bool readExactly(int fd, void* data, size_t count);
// Waits until fd is readable (data or end of file); false on timeout.
[[nodiscard]] bool waitReadable(int fd, std::chrono::milliseconds timeout);

// Waits for process pid (a child or not) to end, watching a pidfd rather than
// polling. True when it is gone within timeout. Reaps it when it is a child
// and then stores its wait status in *status (when not null).
[[nodiscard]] bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);

// SIGTERM, a bounded wait, then SIGKILL and another bounded wait.
void stopProcess(pid_t pid);

}  // namespace quorvel::bench
