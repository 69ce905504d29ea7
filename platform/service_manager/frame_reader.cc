#include "service_manager/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace quorvel::manager {
namespace {

// Small requests reuse the buffer; a connection between frames holds no more.
constexpr size_t kRetainedPayloadCapacity = 4 * 1024;
// A peer that has sent this part of a frame is sending it in earnest: its
// buffer is made the announced size (counted against its user's quota), at
// most this many times what arrived.
constexpr size_t kWholeFrameAfterPart = 4;

}  // namespace

bool FrameReader::descriptorsArrived(std::vector<UniqueFd> descriptors, uint64_t arrivedBy) {
  if (descriptors_.arrived(std::move(descriptors), arrivedBy)) return true;
  fault_ = kMalformedMessage;
  descriptorsMismatched_ = true;
  return false;
}

StatusCode FrameReader::consume(const uint8_t* bytes, size_t count, const FrameHandler& onFrame,
                                size_t* used) {
  const size_t total = count;
  if (used != nullptr) *used = total;
  while (count > 0 && fault_ == kOk) {
    if (!inPayload_ && headerFill_ == 0) frameStart_ = consumed_;
    const size_t taken = inPayload_ ? fillPayload(bytes, count) : fillHeader(bytes, count);
    consumed_ += taken;
    bytes += taken;
    count -= taken;
    if (fault_ != kOk) break;
    if (inPayload_ && payloadFill_ == frame_.header.payloadSize && !deliver(onFrame)) {
      if (used != nullptr) *used = total - count;
      return fault_;
    }
  }
  return fault_;
}

FrameReader::Space FrameReader::directSpace() {
  std::vector<uint8_t>& payload = frame_.payload;
  // Only a buffer already given the announced size takes bytes directly.
  if (!inPayload_ || fault_ != kOk || payload.size() != frame_.header.payloadSize ||
      payloadFill_ >= payload.size()) {
    return {};
  }
  return {payload.data() + payloadFill_, payload.size() - payloadFill_};
}

StatusCode FrameReader::directFilled(size_t count, const FrameHandler& onFrame) {
  const size_t taken = std::min(count, directSpace().size);
  payloadFill_ += taken;
  consumed_ += taken;
  if (inPayload_ && payloadFill_ == frame_.header.payloadSize) (void)deliver(onFrame);
  return fault_;
}

bool FrameReader::deliver(const FrameHandler& onFrame) {
  inPayload_ = false;
  const uint64_t end = frameStart_ + wire::kFrameHeaderSize + frame_.header.payloadSize;
  if (descriptors_.claim(frameStart_, end, frame_.header.descriptorCount,
                         &frame_.descriptors.descriptors) != kOk) {
    fault_ = kMalformedMessage;
    descriptorsMismatched_ = true;
    return false;
  }
  const bool goOn = onFrame(frame_);
  frame_.descriptors.clear();  // those no handler took
  frame_.payload.clear();
  payloadFill_ = 0;
  // One large frame must not pin its buffer for the rest of the connection.
  if (frame_.payload.capacity() > kRetainedPayloadCapacity) frame_.payload.shrink_to_fit();
  return goOn;
}

size_t FrameReader::fillHeader(const uint8_t* bytes, size_t count) {
  const size_t used = std::min(count, wire::kFrameHeaderSize - headerFill_);
  std::memcpy(headerBytes_ + headerFill_, bytes, used);
  headerFill_ += used;
  if (headerFill_ == wire::kFrameHeaderSize) {
    headerFill_ = 0;
    fault_ = wire::decodeFrameHeader(headerBytes_, &frame_.header);
    inPayload_ = fault_ == kOk;
    payloadFill_ = 0;
  }
  return used;
}

size_t FrameReader::fillPayload(const uint8_t* bytes, size_t count) {
  std::vector<uint8_t>& payload = frame_.payload;
  const size_t announced = frame_.header.payloadSize;
  const size_t used = std::min(count, announced - payloadFill_);
  const size_t arrived = payloadFill_ + used;
  if (payload.size() < arrived) {
    if (arrived >= announced / kWholeFrameAfterPart) {
      payload.reserve(announced + kForwardingRoom);
      payload.resize(announced);
    } else if (arrived > payload.capacity()) {
      // Grows by doubling as usual, but never past the announced size.
      payload.reserve(std::min(announced, std::max(2 * payload.capacity(), arrived)));
    }
  }
  if (payload.size() == announced) {
    std::memcpy(payload.data() + payloadFill_, bytes, used);
  } else {
    payload.insert(payload.end(), bytes, bytes + used);
  }
  payloadFill_ = arrived;
  return used;
}

}  // namespace quorvel::manager
