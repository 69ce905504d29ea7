/*
 * Turns a queued frame into at most two iovec pieces for sendmsg, resuming after skip bytes
 * already written: what is left of head first, then the body, taken from shared or from owned past
 * ownedOffset.
 */
#include "service_manager/outbox_frame.h"

namespace quorvel::manager {

size_t OutboxFrame::pieces(size_t skip, iovec* into) const {
  // sendmsg only reads the bytes, shared ones included.
  size_t count = 0;
  if (skip < head.size()) {
    into[count++] = {const_cast<uint8_t*>(head.data()) + skip, head.size() - skip};
    skip = 0;
  } else {
    skip -= head.size();
  }
  const uint8_t* body = shared ? shared->data() : owned.data() + ownedOffset;
  const size_t bodySize = shared ? shared->size() : owned.size() - ownedOffset;
  if (skip < bodySize) into[count++] = {const_cast<uint8_t*>(body) + skip, bodySize - skip};
  return count;
}

}  // namespace quorvel::manager
