/*
 * Recycles the buffers of written small frames. give() keeps one whose capacity is 256 to 512
 * bytes, up to 128 of them, and passes any other buffer with memory to the shared buffer pool;
 * take() returns the newest kept buffer.
 */
#include "service_manager/frame_buffer_cache.h"

#include <algorithm>
#include <utility>

#include "ipc/buffer_pool.h"

namespace quorvel::manager {

std::vector<uint8_t> FrameBufferCache::take(size_t size) {
  // Only the newest kept buffer is checked; a too-small one stays kept for a later frame.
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
  const size_t capacity = buffer.capacity();
  if (capacity == 0) return;  // a frame sent whole has no separate head
  if (capacity < kMinCapacity || capacity > kMaxCapacity || kept_.size() >= kMaxKept) {
    internal::BufferPool::shared().give(buffer);
    return;
  }
  buffer.clear();
  kept_.push_back(std::move(buffer));  // leaves buffer empty
}

}  // namespace quorvel::manager
