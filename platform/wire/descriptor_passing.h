// Descriptors carried beside frames on a Unix stream socket, and the rule
// that binds each to its frame.
//
// A sender passes a frame's descriptors (SCM_RIGHTS) with a sendmsg that
// begins at the frame's first byte and holds nothing of any other frame; the
// header says how many there are. The kernel hands them to the receiver with
// the read that takes that first byte and ends that read with them, so they
// arrive with a read that ends inside the frame. DescriptorQueue checks just
// that: a frame gets exactly the descriptors that arrived within its bytes,
// and descriptors that arrived where no frame announced any are a fault,
// never attached to a neighbour. Used by both ends (FrameChannel and the
// daemon's reader). Not thread-safe.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/unique_fd.h"
#include "quorvel/utils/status.h"

namespace quorvel::wire {

// Whether a receive takes only what has arrived, or waits for bytes as the
// socket does: on a socket without O_NONBLOCK, until its SO_RCVTIMEO.
enum class ReceiveWait { kNever, kUntilTimeout };

// recvmsg into buffer; descriptors that came with the bytes are appended to
// *received (close-on-exec). *truncated is set when the kernel dropped
// descriptors for want of room or of free descriptor slots. A receive that
// waits is not repeated when a signal ends it (-1, EINTR).
ssize_t receiveWithDescriptors(int socket, uint8_t* buffer, size_t size,
                               std::vector<UniqueFd>* received, bool* truncated,
                               ReceiveWait wait = ReceiveWait::kNever);

// sendmsg of the pieces (MSG_DONTWAIT | MSG_NOSIGNAL), with descriptors
// attached when descriptorCount > 0.
ssize_t sendWithDescriptors(int socket, const iovec* pieces, size_t pieceCount,
                            const int* descriptors, size_t descriptorCount);

class DescriptorQueue {
 public:
  // Descriptors that came with a read that ended at stream offset arrivedBy
  // (bytes received before and with it). False when more are waiting than
  // any frame could still claim: the peer is not following the protocol.
  [[nodiscard]] bool arrived(std::vector<UniqueFd> descriptors, uint64_t arrivedBy);

  // The frame that took stream bytes [start, end) announces count
  // descriptors. kOk with them moved into *taken (empty for none);
  // kMalformedMessage when they did not arrive within its bytes, or when
  // descriptors it did not announce did (all of them are closed then).
  [[nodiscard]] StatusCode claim(uint64_t start, uint64_t end, size_t count,
                                 std::vector<UniqueFd>* taken);

 private:
  struct Batch {
    std::vector<UniqueFd> descriptors;
    uint64_t arrivedBy = 0;
  };
  std::deque<Batch> batches_;
  size_t waiting_ = 0;
};

}  // namespace quorvel::wire
