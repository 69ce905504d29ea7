// A private service manager for the benchmarks: the daemon program started
// with --daemon on a socket in a temporary directory of its own, stopped by
// pid (SIGTERM, then SIGKILL) and the directory removed on destruction.
// Not thread-safe; create it before the benchmarks start threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::bench {

class ManagerDaemon {
 public:
  // Starts the daemon with extraArgs added to its command line and returns
  // once it serves (its launcher has exited), or once the attempt failed:
  // check started().
  explicit ManagerDaemon(const std::vector<std::string>& extraArgs = {});
  ~ManagerDaemon();
  ManagerDaemon(const ManagerDaemon&) = delete;
  ManagerDaemon& operator=(const ManagerDaemon&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socketPath_; }
  // The daemon's own temporary directory, removed with it.
  const std::string& directory() const { return directory_; }
  // What the daemon wrote to its standard error, for a failure message.
  std::string log() const;

 private:
  std::string directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
};

}  // namespace quorvel::bench
