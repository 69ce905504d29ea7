#include "service_manager/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace quorvel::manager {
namespace {

// Small requests reuse the buffer; a connection between frames holds no more.
constexpr size_t kRetainedPayloadCapacity = 4 * 1024;

}  // namespace

StatusCode FrameReader::consume(const uint8_t* bytes, size_t count, const FrameHandler& onFrame,
                                size_t* used) {
  const size_t total = count;
  if (used != nullptr) *used = total;
  while (count > 0 && fault_ == kOk) {
    const size_t taken = inPayload_ ? fillPayload(bytes, count) : fillHeader(bytes, count);
    bytes += taken;
    count -= taken;
    if (fault_ != kOk) break;
    if (inPayload_ && frame_.payload.size() == frame_.header.payloadSize) {
      inPayload_ = false;
      const bool goOn = onFrame(frame_);
      frame_.payload.clear();
      // One large frame must not pin its buffer for the rest of the connection.
      if (frame_.payload.capacity() > kRetainedPayloadCapacity) frame_.payload.shrink_to_fit();
      if (!goOn) {
        if (used != nullptr) *used = total - count;
        return kOk;
      }
    }
  }
  return fault_;
}

size_t FrameReader::fillHeader(const uint8_t* bytes, size_t count) {
  const size_t used = std::min(count, wire::kFrameHeaderSize - headerFill_);
  std::memcpy(headerBytes_ + headerFill_, bytes, used);
  headerFill_ += used;
  if (headerFill_ == wire::kFrameHeaderSize) {
    headerFill_ = 0;
    fault_ = wire::decodeFrameHeader(headerBytes_, &frame_.header);
    inPayload_ = fault_ == kOk;
  }
  return used;
}

size_t FrameReader::fillPayload(const uint8_t* bytes, size_t count) {
  std::vector<uint8_t>& payload = frame_.payload;
  const size_t used = std::min(count, frame_.header.payloadSize - payload.size());
  if (payload.size() + used > payload.capacity()) {
    // Grows by doubling as usual, but never past the frame's announced size.
    payload.reserve(std::min<size_t>(frame_.header.payloadSize,
                                     std::max(2 * payload.capacity(), payload.size() + used)));
  }
  frame_.payload.insert(frame_.payload.end(), bytes, bytes + used);
  return used;
}

}  // namespace quorvel::manager
