#include "service_manager/frame_buffer_cache.h"

#include <algorithm>
#include <utility>

namespace quorvel::manager {

std::vector<uint8_t> FrameBufferCache::take(size_t size) {
  if (!kept_.empty() && size <= kept_.back().capacity()) {
    std::vector<uint8_t> buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }
  std::vector<uint8_t> buffer;
  buffer.reserve(std::max(size, kMinCapacity));
  return buffer;
}

void FrameBufferCache::give(std::vector<uint8_t>& buffer) {
  std::vector<uint8_t> given = std::move(buffer);
  buffer.clear();
  const size_t capacity = given.capacity();
  if (capacity < kMinCapacity || capacity > kMaxCapacity || kept_.size() >= kMaxKept) return;
  given.clear();
  kept_.push_back(std::move(given));
}

}  // namespace quorvel::manager
