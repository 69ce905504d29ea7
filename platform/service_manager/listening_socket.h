// ListeningSocket: the daemon's Unix-domain socket file. Opening it makes the
// parent directory when missing, refuses a path where a live manager already
// answers, replaces a stale socket file left by one that died, and opens the
// socket to every local user (mode 0666: the registry is system-wide).
// The object owns the listening descriptor and removes the socket file when
// destroyed, unless the file has since been replaced by someone else's.
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "wire/unique_fd.h"

namespace quorvel::manager {

class ListeningSocket {
 public:
  // Null on failure, with *error holding one line saying why.
  static std::unique_ptr<ListeningSocket> open(const std::string& path, std::string* error);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  ListeningSocket(std::string path, UniqueFd fd, dev_t device, ino_t inode)
      : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}

  std::string path_;
  UniqueFd fd_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace quorvel::manager
