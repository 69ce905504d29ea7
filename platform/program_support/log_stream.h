// LogStream and SystemLogSocket: the two ways a log line leaves the process,
// neither of which ever blocks. A line is handed over whole, now, or not at
// all, and the caller counts what was not. Each owns the descriptor it
// writes through. Not thread-safe.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace quorvel {

class LogStream {
 public:
  // No destination: every write fails.
  LogStream() = default;
  // A descriptor of this stream's own onto whatever standard error is now,
  // written without blocking (see log_stream.cc for how, per kind of file).
  static LogStream forStandardError();
  // A file opened for appending: a regular file (a write to one does not
  // wait for a reader) or a FIFO opened with O_NONBLOCK.
  static LogStream forFile(UniqueFd file);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // True when the whole line was written. A line cut short (a terminal that
  // took part of it) makes the next line start on a fresh one.
  bool write(const std::string& line);

 private:
  enum class Mode {
    kWrite,          // write(2) on a descriptor that cannot block
    kSend,           // send(2) with MSG_DONTWAIT: a socket, non-blocking per call
    kPollThenWrite,  // a blocking descriptor: write only what poll says fits now
  };
  LogStream(UniqueFd fd, Mode mode) : fd_(std::move(fd)), mode_(mode) {}

  UniqueFd fd_;
  Mode mode_ = Mode::kWrite;
  bool lineCut_ = false;
};

// The system log's socket, written like syslog(3) writes it but never waiting:
// glibc's syslog() sends on a blocking datagram socket, and a system logger
// that falls behind (its queue full) would stop the daemon in send().
class SystemLogSocket {
 public:
  explicit SystemLogSocket(std::string path) : path_(std::move(path)) {}

  // True when the datagram was taken. Connects on first use, and once more
  // when the logger went away (restarted); false when it is not there or
  // its queue is full.
  bool send(const std::string& datagram);

 private:
  bool connect();

  std::string path_;
  UniqueFd socket_;
};

}  // namespace quorvel
