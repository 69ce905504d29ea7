#include "service_manager/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "ipc/buffer_pool.h"

namespace quorvel::manager {
namespace {

// Small requests reuse the buffer; a connection between frames holds no more.
constexpr size_t kRetainedPayloadCapacity = 4 * 1024;
// A peer that has sent a quarter of a frame, or this much of it, is sending
// it in earnest: its buffer is made the announced size (counted against its
// user's quota). Less than one read's worth, so a megabyte frame is copied
// from the read buffer once, not grown through ever larger buffers; a peer
// then holds at most about 21 times what it sent.
constexpr size_t kWholeFrameAfterPart = 4;
constexpr size_t kWholeFrameAfterBytes = 48 * 1024;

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
  payloadFill_ = 0;
  // One large frame must not pin its buffer for the rest of the connection.
  if (frame_.payload.capacity() > kRetainedPayloadCapacity) {
    internal::BufferPool::shared().give(frame_.payload);
  }
  frame_.payload.clear();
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

void FrameReader::takeWholeBuffer() {
  std::vector<uint8_t>& payload = frame_.payload;
  const size_t announced = frame_.header.payloadSize;
  if (announced < internal::BufferPool::kMinCapacity) {
    payload.reserve(announced);
    payload.resize(announced);
    return;
  }
  // A buffer a frame already went out in keeps its bytes, so making it the
  // announced size costs no zero-filling.
  std::vector<uint8_t> whole = internal::BufferPool::shared().take(announced);
  whole.resize(announced);
  std::copy(payload.begin(), payload.end(), whole.begin());
  payload.swap(whole);
}

size_t FrameReader::fillPayload(const uint8_t* bytes, size_t count) {
  std::vector<uint8_t>& payload = frame_.payload;
  const size_t announced = frame_.header.payloadSize;
  const size_t used = std::min(count, announced - payloadFill_);
  const size_t arrived = payloadFill_ + used;
  if (payload.size() < arrived) {
    if (arrived >= std::min(announced / kWholeFrameAfterPart, kWholeFrameAfterBytes)) {
      takeWholeBuffer();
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
