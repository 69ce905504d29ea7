// ListeningSocket: the daemon's Unix-domain socket file. Opening it makes the
// parent directory when missing, refuses a path where a live manager already
// answers, replaces a stale socket file left by one that died, and opens the
// socket to every local user (mode 0666: the registry is system-wide).
// The object owns the listening descriptor and removes the socket file when
// destroyed, unless the file has since been replaced by someone else's, or
// the socket was passed in (socket activation) and so is not this daemon's
// to remove; then the directories it made for the socket go too, if empty.
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace quorvel::manager {

class ListeningSocket {
 public:
  // Null on failure, with *error holding one line saying why.
  static std::unique_ptr<ListeningSocket> open(const std::string& path, std::string* error);
  // Serves a listening socket created by someone else (systemd). Null, with
  // *error set, when fd is not a listening Unix-domain stream socket.
  static std::unique_ptr<ListeningSocket> adopt(UniqueFd fd, std::string* error);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // False for an adopted socket: its file stays when the daemon stops.
  bool ownsFile() const { return ownsFile_; }

 private:
  ListeningSocket(std::string path, UniqueFd fd, dev_t device, ino_t inode, bool ownsFile)
      : path_(std::move(path)),
        fd_(std::move(fd)),
        device_(device),
        inode_(inode),
        ownsFile_(ownsFile) {}

  std::string path_;
  UniqueFd fd_;
  dev_t device_;
  ino_t inode_;
  bool ownsFile_;
  std::vector<std::string> madeDirectories_;  // outermost first
};

}  // namespace quorvel::manager
