/*
 * Lets a user run until its charged bytes reach the pass budget.
 */
#include "service_manager/user_turns.h"

namespace quorvel::manager {

bool UserTurns::mayRun(uid_t uid) const {
  const size_t* spent = spent_.find(keyOf(uid));
  return spent == nullptr || *spent < bytesPerPass_;
}

}  // namespace quorvel::manager
