#include "ipc/buffer_pool.h"

#include <pthread.h>

#include <algorithm>

#include "quorvel/ipc/parcel.h"

namespace quorvel::internal {
namespace {

constexpr size_t kCapacityStep = 64 * 1024;
// A frame carries a few fields besides its parcel; rounding up leaves room
// for them, so a frame's buffer can become its parcel's and back.
constexpr size_t kFieldsRoom = 4 * 1024;

}  // namespace

BufferPool::BufferPool() {
  // Room for every buffer kept: giving one back (from destructors) never allocates.
  kept_.reserve(kMaxBuffers + 1);
}

BufferPool& BufferPool::shared() {
  static BufferPool* const pool = [] {
    auto* made = new BufferPool();
    // A fork while another thread holds the pool would leave the child's
    // pool locked for good: the fork waits for it instead.
    (void)::pthread_atfork([] { BufferPool::shared().mutex_.lock(); },
                           [] { BufferPool::shared().mutex_.unlock(); },
                           [] { BufferPool::shared().mutex_.unlock(); });
    return made;
  }();
  return *pool;
}

size_t BufferPool::capacityFor(size_t size) {
  if (size < kMinCapacity) return size;
  return (size + kFieldsRoom + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
}

std::vector<uint8_t> BufferPool::take(size_t size, Clock::time_point now) {
  const size_t capacity = capacityFor(size);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    releaseIdleLocked(now);
    auto best = kept_.end();
    for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
      if (kept->buffer.capacity() < capacity) continue;
      if (best == kept_.end() || kept->buffer.capacity() < best->buffer.capacity()) best = kept;
    }
    if (best != kept_.end()) {
      std::vector<uint8_t> buffer = std::move(best->buffer);
      keptBytes_ -= buffer.capacity();
      kept_.erase(best);
      keptBuffers_.store(kept_.size(), std::memory_order_relaxed);
      return buffer;
    }
  }
  std::vector<uint8_t> buffer;
  buffer.reserve(capacity);
  return buffer;
}

void BufferPool::give(std::vector<uint8_t>& buffer, Clock::time_point now) {
  std::vector<uint8_t> taken = std::move(buffer);
  buffer.clear();
  const size_t capacity = taken.capacity();
  if (capacity < kMinCapacity || capacity > kMaxKeptBytes) return;
  // Kept with its size: the next large frame's resize() then fills nothing.
  const std::lock_guard<std::mutex> lock(mutex_);
  releaseIdleLocked(now);
  // The newest buffers are the likeliest to be wanted again: the oldest make room.
  while (!kept_.empty() && (kept_.size() >= kMaxBuffers || keptBytes_ + capacity > kMaxKeptBytes)) {
    keptBytes_ -= kept_.front().buffer.capacity();
    kept_.erase(kept_.begin());
  }
  keptBytes_ += capacity;
  kept_.push_back(Kept{std::move(taken), now});
  keptBuffers_.store(kept_.size(), std::memory_order_relaxed);
}

bool BufferPool::releaseIdle(Clock::time_point now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  releaseIdleLocked(now);
  return !kept_.empty();
}

void BufferPool::releaseIdleLocked(Clock::time_point now) {
  const auto idle = std::find_if(kept_.begin(), kept_.end(),
                                 [&](const Kept& kept) { return now - kept.since < kIdleRelease; });
  for (auto kept = kept_.begin(); kept != idle; ++kept) keptBytes_ -= kept->buffer.capacity();
  kept_.erase(kept_.begin(), idle);
  keptBuffers_.store(kept_.size(), std::memory_order_relaxed);
}

size_t BufferPool::keptBytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return keptBytes_;
}

void reserveFromPool(std::vector<uint8_t>& bytes, size_t size) {
  if (size <= bytes.capacity() || size < BufferPool::kMinCapacity) return;
  // Doubling as a vector would, but never past what a parcel can hold.
  const size_t wanted = std::max(size, std::min(2 * bytes.capacity(), kMaxParcelBytes));
  std::vector<uint8_t> grown = BufferPool::shared().take(wanted);
  grown.assign(bytes.begin(), bytes.end());
  BufferPool::shared().give(bytes);
  bytes = std::move(grown);
}

}  // namespace quorvel::internal
