// UserTurns: shares each pass of the event loop among users. The work a
// user's connections cause in one pass (bytes read from them plus bytes
// queued because of them) is added up; once it reaches the budget, that
// user's connections wait for the next pass, so a user with a hundred busy
// connections gets about as much of a pass as a user with one. Memory is one
// entry per user active in the pass. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

namespace quorvel::manager {

class UserTurns {
 public:
  explicit UserTurns(size_t bytesPerPass) : bytesPerPass_(bytesPerPass) {}

  // Starts a pass: every user's budget is whole again.
  void newPass() { spent_.clear(); }
  // False once the user has spent its budget in this pass.
  bool mayRun(uid_t uid) const;
  void charge(uid_t uid, size_t bytes) { spent_[uid] += bytes; }

 private:
  size_t bytesPerPass_;
  std::unordered_map<uid_t, size_t> spent_;
};

}  // namespace quorvel::manager
