#include "program_support/log_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

namespace quorvel {
namespace {

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)); }

bool fitsNow(int fd) {
  pollfd entry = {fd, POLLOUT, 0};
  return retryOnInterrupt([&] { return ::poll(&entry, 1, 0); }) == 1 &&
         (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (entry.revents & POLLOUT) != 0;
}

}  // namespace

// Standard error is shared with whoever started the program (a shell's
// terminal, a pipe to a supervisor), and O_NONBLOCK belongs to the open file
// description, not the descriptor: set on descriptor 2 itself, it would make
// the shell's own terminal non-blocking too. So each kind gets its own way:
// - a socket (journald's stream under systemd): send() with MSG_DONTWAIT,
//   non-blocking for this call only;
// - a regular file: a write never waits for anyone, nothing to do;
// - a pipe, FIFO or terminal: a fresh open of /proc/self/fd/2 reaches the
//   same pipe or terminal through a description of this process's own,
//   which can be non-blocking without touching anyone else's;
// - if that open is refused (no /proc, another user's pipe): poll with a zero
//   timeout before each write, which never blocks for lines of at most
//   PIPE_BUF bytes (log_format.h keeps them shorter).
LogStream LogStream::forStandardError() {
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return LogStream();
  if (S_ISSOCK(info.st_mode)) return LogStream(duplicate(STDERR_FILENO), Mode::kSend);
  if (S_ISREG(info.st_mode)) return LogStream(duplicate(STDERR_FILENO), Mode::kWrite);
  UniqueFd own(retryOnInterrupt(
      [] { return ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (own.valid()) return LogStream(std::move(own), Mode::kWrite);
  return LogStream(duplicate(STDERR_FILENO), Mode::kPollThenWrite);
}

LogStream LogStream::forFile(UniqueFd file) { return LogStream(std::move(file), Mode::kWrite); }

bool LogStream::write(const std::string& line) {
  if (!fd_.valid()) return false;
  const std::string whole = lineCut_ ? "\n" + line : line;
  if (mode_ == Mode::kPollThenWrite && !fitsNow(fd_.get())) return false;
  size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = retryOnInterrupt([&] {
      return mode_ == Mode::kSend ? ::send(fd_.get(), whole.data() + done, whole.size() - done,
                                           MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(fd_.get(), whole.data() + done, whole.size() - done);
    });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    // After poll, only the first write is known not to block.
    if (mode_ == Mode::kPollThenWrite) break;
  }
  if (done == whole.size()) {
    lineCut_ = false;
    return true;
  }
  if (done > 0) lineCut_ = true;
  return false;
}

bool SystemLogSocket::connect() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (retryOnInterrupt([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      }) != 0) {
    return false;
  }
  socket_ = std::move(fd);
  return true;
}

bool SystemLogSocket::send(const std::string& datagram) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!socket_.valid() && !connect()) return false;
    const ssize_t sent = retryOnInterrupt([&] {
      return ::send(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (sent >= 0) return true;
    // The logger is behind: this line is dropped, the socket kept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    // The logger went away or restarted: connect again to the new one.
    socket_.reset();
  }
  return false;
}

}  // namespace quorvel
