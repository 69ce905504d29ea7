// FrameReader: turns the bytes one peer sends, in whatever pieces they
// arrive, into whole frames (ipc/wire_format.h): first the 12-byte header,
// then the payload it announces. The payload buffer grows only with bytes
// that actually arrived, so a header announcing a large frame costs nothing
// until its bytes come. One reader per connection; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "quorvel/utils/status.h"
#include "wire/wire_format.h"

namespace quorvel::manager {

struct InboundFrame {
  wire::FrameHeader header;
  std::vector<uint8_t> payload;
};

class FrameReader {
 public:
  // Called for each whole frame; returning false stops the reading (the
  // peer is being dropped) and the rest of the bytes are ignored.
  using FrameHandler = std::function<bool(const InboundFrame&)>;

  // Feeds bytes in. Returns kOk, or the header's fault (kMessageTooLarge,
  // kMalformedMessage) after which the reader accepts nothing more. *used,
  // when given, gets how many bytes were taken: fewer than count only when
  // the handler stopped the reading.
  [[nodiscard]] StatusCode consume(const uint8_t* bytes, size_t count, const FrameHandler& onFrame,
                                   size_t* used = nullptr);

  // True when part of a frame has arrived and the rest has not.
  bool midFrame() const { return headerFill_ > 0 || inPayload_; }
  // The memory held for a frame that has not fully arrived; 0 between frames
  // (the small buffer kept for the next frame is not counted).
  size_t heldBytes() const {
    return midFrame() ? wire::kFrameHeaderSize + frame_.payload.capacity() : 0;
  }

 private:
  size_t fillHeader(const uint8_t* bytes, size_t count);
  size_t fillPayload(const uint8_t* bytes, size_t count);

  uint8_t headerBytes_[wire::kFrameHeaderSize] = {};
  size_t headerFill_ = 0;
  bool inPayload_ = false;
  StatusCode fault_ = kOk;
  InboundFrame frame_;
};

}  // namespace quorvel::manager
