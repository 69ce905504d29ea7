// BufferPool: large byte buffers kept for reuse. Carrying a large parcel
// takes a few buffers of its size at each end (the parcel, the frame it
// arrives in); allocating them fresh for every call maps, faults and unmaps
// a megabyte of memory several times per call, which costs far more than
// the bytes themselves. Buffers of kMinCapacity or more are given back here
// when their parcel or frame is done and taken again for the next large
// one. The pool keeps at most kMaxBuffers buffers and kMaxKeptBytes, and
// lets go of a buffer that nobody took for kIdleRelease, the next time the
// pool is used or releaseIdle() runs (a ServiceHost's loop runs it while it
// waits). Process-wide; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvel::internal {

class BufferPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Below this, malloc's own free lists serve as well.
  static constexpr size_t kMinCapacity = 64 * 1024;
  // Room for a frame at the limit and a parcel at the limit at each end of
  // a call, and one more being built.
  static constexpr size_t kMaxBuffers = 4;
  static constexpr size_t kMaxKeptBytes = 5 * 1024 * 1024;
  static constexpr Clock::duration kIdleRelease = std::chrono::seconds(2);

  BufferPool();

  // The process's pool; never destroyed, so parcels in static storage may
  // still give their buffers back at exit. Safe across fork().
  static BufferPool& shared();

  // The capacity a buffer for `size` bytes is given: sizes are rounded up
  // so that buffers of nearly equal sizes (a parcel, and the frame that
  // carries it with a few fields more) can stand in for each other.
  static size_t capacityFor(size_t size);

  // A buffer with capacity for at least `size` bytes: a kept one when one
  // is large enough, else a new, empty one. A kept buffer still holds what
  // it held when given back, so resizing it to a size it held before costs
  // no zero-filling; overwrite or assign its bytes before reading them.
  std::vector<uint8_t> take(size_t size) { return take(size, Clock::now()); }
  std::vector<uint8_t> take(size_t size, Clock::time_point now);
  // Keeps buffer's memory (and bytes) for a later take() when it is large
  // enough and there is room; frees it otherwise. Leaves buffer empty either
  // way. Every parcel and frame ends here, so a small buffer is let go
  // without reading the clock or taking the lock.
  void give(std::vector<uint8_t>& buffer) {
    if (buffer.capacity() < kMinCapacity) {
      std::vector<uint8_t>().swap(buffer);
      return;
    }
    give(buffer, Clock::now());
  }
  void give(std::vector<uint8_t>& buffer, Clock::time_point now);
  // Frees the buffers nobody took for kIdleRelease. True while some are
  // still kept (a later call may free them).
  bool releaseIdle(Clock::time_point now = Clock::now());

  size_t keptBytes() const;
  // Without taking the lock: a service's loop asks before every wait.
  size_t keptBuffers() const { return keptBuffers_.load(std::memory_order_relaxed); }

 private:
  struct Kept {
    std::vector<uint8_t> buffer;
    Clock::time_point since;
  };
  void releaseIdleLocked(Clock::time_point now);

  mutable std::mutex mutex_;
  std::vector<Kept> kept_;  // oldest first
  size_t keptBytes_ = 0;
  std::atomic<size_t> keptBuffers_{0};  // kept_.size(), set under the lock
};

// Makes sure bytes has room for `size` bytes in all, moving them into a
// pooled buffer when they outgrow its capacity and the result is large.
void reserveFromPool(std::vector<uint8_t>& bytes, size_t size);

}  // namespace quorvel::internal
