// OutboxFrame: one frame in a peer's queue in the daemon, as the pieces its
// write is made of. Owned by the queue; or shared with other peers' queues
// (a monitor's copy: then owned is empty and the bytes are held once for
// all); or split, when a large parcel goes on in the buffer it arrived in:
// head (the frame's header and fields), then owned from ownedOffset on.
// Not thread-safe.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "service_manager/held_descriptors.h"
#include "service_manager/shared_frame.h"

namespace quorvel::manager {

struct OutboxFrame {
  std::vector<uint8_t> owned;
  SharedFrame shared;
  // Passed with the frame's first byte, then closed.
  HeldDescriptors descriptors;
  std::vector<uint8_t> head{};
  size_t ownedOffset = 0;

  size_t size() const {
    return head.size() + (shared ? shared->size() : owned.size() - ownedOffset);
  }
  // The frame's bytes from skip on (less than size()), as at most two
  // pieces written to into; how many.
  size_t pieces(size_t skip, iovec* into) const;
  // The frame's header, to clear the count of descriptors that cannot go.
  // Not for a shared frame (it never carries descriptors).
  uint8_t* header() { return head.empty() ? owned.data() + ownedOffset : head.data(); }
};

}  // namespace quorvel::manager
