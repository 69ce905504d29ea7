// A private service manager for the benchmarks: the daemon program started
// with --daemon on a socket in a temporary directory of its own, stopped by
// pid (SIGTERM, then SIGKILL) and the directory removed on destruction; it
// may be killed and restarted in between.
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
  // Kills the daemon with SIGKILL, as a crash would, and starts it again
  // with the same command line (socket, pid file and log in the same
  // directory). False when the new one did not start.
  [[nodiscard]] bool killAndRestart();

 private:
  std::vector<std::string> argv_;
  std::string directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
};

}  // namespace quorvel::bench
