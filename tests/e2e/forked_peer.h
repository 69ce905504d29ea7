// ForkedPeer: a raw peer of the service manager in a child process of its
// own, optionally running as another user, that registers names, reports each
// registration's status to the test and then holds its connection until the
// test lets it exit or kills it; it may also open and greet more connections
// and hold them the same way. Lets a test see what the daemon does when a
// service's process ends, and judge registrations by the peer's uid.
// Owns the child: killed and reaped in the destructor. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::testing {

class ForkedPeer {
 public:
  // uid -1 keeps the test's own user. After the names, the child opens
  // extraConnections more connections and greets each.
  ForkedPeer(const std::string& socketPath, const std::vector<std::u16string>& names,
             uid_t uid = static_cast<uid_t>(-1), size_t extraConnections = 0);
  ~ForkedPeer();
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;

  pid_t pid() const { return pid_; }
  // The status of each registration, then of each extra connection's hello,
  // in order; empty when the child did not report them all in time.
  const std::vector<int32_t>& statuses() const { return statuses_; }
  // Lets the child close its connection and exit normally.
  void exitNormally();
  void kill(int signalNumber);
  // Waits (bounded) for the child to end; true when it did.
  bool reap();

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // closing it lets the child exit
  std::vector<int32_t> statuses_;
};

}  // namespace tolvane::testing
