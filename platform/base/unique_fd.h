// UniqueFd owns one file descriptor and closes it when destroyed;
// retryOnInterrupt is the one place system calls are retried after EINTR.
// Used by the runtime, the daemon and the programs; never installed. A
// UniqueFd is a movable value; not safe for concurrent mutation.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvel {

// Calls call() again for as long as it fails with EINTR; returns its result.
template <typename Call>
auto retryOnInterrupt(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held now (close is not retried: on Linux the
  // descriptor is gone even when close reports EINTR).
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvel
