// FrameReader: turns the bytes one peer sends, in whatever pieces they
// arrive, into whole frames (ipc/wire_format.h): first the 12-byte header,
// then the payload it announces. The payload buffer grows only with bytes
// that actually arrived, so a header announcing a large frame costs little
// until its bytes come; once a quarter (or 48 KiB) has come, the buffer
// takes the announced size at once, and the rest may be read into it directly
// (directSpace()), so a large frame is copied neither piece by piece nor
// from buffer to ever larger buffer. One reader per connection; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/function_ref.h"
#include "quorvel/utils/status.h"
#include "service_manager/held_descriptors.h"
#include "wire/descriptor_passing.h"
#include "wire/wire_format.h"

namespace quorvel::manager {

struct InboundFrame {
  wire::FrameHeader header;
  std::vector<uint8_t> payload;
  // Those its header announced; the reader leaves them uncharged, the
  // dispatcher charges them to the sender before a handler sees them.
  HeldDescriptors descriptors;
};

class FrameReader {
 public:
  // Called for each whole frame; returning false stops the reading (the
  // peer is being dropped) and the rest of the bytes are ignored. The
  // handler may take the frame's payload (it is left empty).
  using FrameHandler = FunctionRef<bool(InboundFrame&)>;

  // Descriptors that came with a read that ended at stream offset arrivedBy
  // (every byte the peer's reads brought so far, whether consumed yet or
  // not). Each frame gets those that arrived within its bytes. False when
  // more wait than any frame could claim (the reader is then at fault).
  [[nodiscard]] bool descriptorsArrived(std::vector<UniqueFd> descriptors, uint64_t arrivedBy);

  // Feeds bytes in. Returns kOk, or the fault (kMessageTooLarge,
  // kMalformedMessage) after which the reader accepts nothing more. *used,
  // when given, gets how many bytes were taken: fewer than count only when
  // the handler stopped the reading.
  [[nodiscard]] StatusCode consume(const uint8_t* bytes, size_t count, const FrameHandler& onFrame,
                                   size_t* used = nullptr);

  // Where the next bytes of a large frame may be read to directly: the part
  // of its buffer not filled yet; empty when the reader is not receiving a
  // frame that way.
  struct Space {
    uint8_t* data = nullptr;
    size_t size = 0;
  };
  Space directSpace();
  // Records that count bytes (at most directSpace().size) were read into
  // directSpace(), and hands the frame to onFrame once it is whole. The
  // fault, as for consume().
  [[nodiscard]] StatusCode directFilled(size_t count, const FrameHandler& onFrame);
  // The fault was descriptors that match no frame, not a header.
  bool descriptorsMismatched() const { return descriptorsMismatched_; }

  // True when part of a frame has arrived and the rest has not.
  bool midFrame() const { return headerFill_ > 0 || inPayload_; }
  // The memory held for a frame that has not fully arrived; 0 between frames
  // (the small buffer kept for the next frame is not counted). A frame given
  // its whole buffer counts its announced size: the buffer may be a larger
  // one the daemon kept, which it holds whoever uses it.
  size_t heldBytes() const {
    if (!midFrame()) return 0;
    const size_t announced = frame_.header.payloadSize;
    return wire::kFrameHeaderSize + (inPayload_ && frame_.payload.size() == announced
                                         ? announced
                                         : frame_.payload.capacity());
  }

 private:
  size_t fillHeader(const uint8_t* bytes, size_t count);
  size_t fillPayload(const uint8_t* bytes, size_t count);
  // Gives the frame under way a buffer of its announced size, keeping what
  // arrived.
  void takeWholeBuffer();
  // Hands a whole frame over; what the handler returned.
  bool deliver(const FrameHandler& onFrame);

  uint8_t headerBytes_[wire::kFrameHeaderSize] = {};
  size_t headerFill_ = 0;
  bool inPayload_ = false;
  size_t payloadFill_ = 0;  // bytes of the payload that arrived
  StatusCode fault_ = kOk;
  bool descriptorsMismatched_ = false;
  InboundFrame frame_;
  // Stream offsets: bytes consumed so far, and where the frame under way began.
  uint64_t consumed_ = 0;
  uint64_t frameStart_ = 0;
  wire::DescriptorQueue descriptors_;
};

}  // namespace quorvel::manager
