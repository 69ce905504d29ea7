#include "service_manager/user_turns.h"

namespace quorvel::manager {

bool UserTurns::mayRun(uid_t uid) const {
  const auto found = spent_.find(uid);
  return found == spent_.end() || found->second < bytesPerPass_;
}

}  // namespace quorvel::manager
