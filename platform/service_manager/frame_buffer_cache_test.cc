/*
 * Tests that only buffers of kMinCapacity to kMaxCapacity bytes are kept and come back emptied,
 * that a too-small kept buffer is left for later, and that keeping stops at kMaxKept.
 */
#include "service_manager/frame_buffer_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvel::manager {
namespace {

// Fills only half the reserved room, so capacity, not size, must decide what is kept and the
// contents must be cleared.
std::vector<uint8_t> withCapacity(size_t capacity) {
  std::vector<uint8_t> buffer;
  buffer.reserve(capacity);
  buffer.assign(capacity / 2, 0xAB);
  return buffer;
}

TEST(FrameBufferCache, KeepsOnlySmallFramesBuffersAndHandsThemBackEmpty) {
  struct Case {
    size_t capacity;
    bool kept;
  };
  const Case cases[] = {
      {0, false},
      {FrameBufferCache::kMinCapacity - 1, false},  // never handed out: not worth a slot
      {FrameBufferCache::kMinCapacity, true},
      {FrameBufferCache::kMaxCapacity, true},
      {FrameBufferCache::kMaxCapacity + 1, false},  // a large frame's: for the buffer pool
      {64 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    FrameBufferCache cache;
    std::vector<uint8_t> buffer = withCapacity(c.capacity);
    const uint8_t* const memory = buffer.data();
    cache.give(buffer);
    EXPECT_TRUE(buffer.empty());
    // Capacity 0 shows the memory left the caller's buffer whichever way it went, not merely that
    // its bytes were cleared.
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(cache.kept(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    const std::vector<uint8_t> again = cache.take(c.capacity);
    // The same data pointer proves the kept memory itself came back, not a fresh allocation of
    // equal size.
    EXPECT_EQ(again.data(), memory);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(cache.kept(), 0u);
  }
}

TEST(FrameBufferCache, ABufferTooSmallForTheFrameIsLeftForALaterOne) {
  FrameBufferCache cache;
  std::vector<uint8_t> buffer = withCapacity(FrameBufferCache::kMinCapacity);
  cache.give(buffer);
  // The request exceeds the kept 256-byte buffer, so take() allocates anew and the kept count
  // stays 1.
  const std::vector<uint8_t> large = cache.take(FrameBufferCache::kMaxCapacity + 100);
  EXPECT_GE(large.capacity(), FrameBufferCache::kMaxCapacity + 100);
  EXPECT_EQ(cache.kept(), 1u);
  // A new buffer has at least the room every kept one has.
  FrameBufferCache empty;
  // take(10) reserves max(10, 256) = 256 bytes.
  EXPECT_GE(empty.take(10).capacity(), FrameBufferCache::kMinCapacity);
}

TEST(FrameBufferCache, KeepsNoMoreThanItsLimit) {
  FrameBufferCache cache;
  // 138 gives in all; once kMaxKept are kept, the last 10 go to the pool.
  for (size_t i = 0; i < FrameBufferCache::kMaxKept + 10; ++i) {
    std::vector<uint8_t> buffer = withCapacity(FrameBufferCache::kMinCapacity);
    cache.give(buffer);
  }
  EXPECT_EQ(cache.kept(), FrameBufferCache::kMaxKept);
}

}  // namespace
}  // namespace quorvel::manager
