// UserTurns: shares each pass of the event loop among users. The work a
// user's connections cause in one pass (bytes read from them plus bytes
// queued because of them) is added up; once it reaches the budget, that
// user's connections wait for the next pass, so a user with a hundred busy
// connections gets about as much of a pass as a user with one. Memory is one
// entry per user active in the pass, in a flat table that keeps a few slots
// between passes: a pass costs no allocation. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/flat_u64_map.h"

namespace quorvel::manager {

class UserTurns {
 public:
  explicit UserTurns(size_t bytesPerPass) : bytesPerPass_(bytesPerPass) {}

  // Starts a pass: every user's budget is whole again.
  void newPass() {
    if (spent_.empty()) return;
    spent_.clear();
    spent_.shrinkIfSparse(kSlotsKept);
  }
  // False once the user has spent its budget in this pass.
  bool mayRun(uid_t uid) const;
  void charge(uid_t uid, size_t bytes) { spent_.findOrAdd(keyOf(uid)) += bytes; }

 private:
  // Room for the users of a busy pass (1 KiB), kept from pass to pass.
  static constexpr size_t kSlotsKept = 64;
  // Key 0 is no key in the table: root is 1.
  static uint64_t keyOf(uid_t uid) { return uint64_t{uid} + 1; }

  size_t bytesPerPass_;
  FlatU64Map<size_t> spent_;
};

}  // namespace quorvel::manager
