/*
 * Exercises BufferPool and reserveFromPool through their effects: which buffer take() hands back,
 * what give() keeps and when idle buffers go. Each test builds its own pool and passes fixed time
 * points, so idle release depends only on the times given.
 */
#include "ipc/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::internal {
namespace {

using Clock = BufferPool::Clock;
constexpr size_t kMiB = 1024 * 1024;

// An empty vector with at least this capacity, standing for a finished buffer; give() judges a
// buffer by its capacity, not its size.
std::vector<uint8_t> bufferOf(size_t capacity) {
  std::vector<uint8_t> buffer;
  buffer.reserve(capacity);
  return buffer;
}

TEST(BufferPool, RoundsLargeSizesSoAFrameAndItsParcelShareABuffer) {
  EXPECT_EQ(BufferPool::capacityFor(100), 100u);
  EXPECT_EQ(BufferPool::capacityFor(BufferPool::kMinCapacity - 1), BufferPool::kMinCapacity - 1);
  // Rounding starts at kMinCapacity: 64 KiB is given 128 KiB, while one byte less stays as asked.
  EXPECT_EQ(BufferPool::capacityFor(BufferPool::kMinCapacity), 2 * BufferPool::kMinCapacity);
  // A parcel at the limit and the frame carrying it take the same size.
  EXPECT_EQ(BufferPool::capacityFor(kMiB), BufferPool::capacityFor(kMiB + 64));
}

TEST(BufferPool, HandsBackTheSmallestKeptBufferThatFits) {
  BufferPool pool;
  const Clock::time_point now;
  std::vector<uint8_t> large = bufferOf(kMiB);
  std::vector<uint8_t> medium = bufferOf(256 * 1024);
  const uint8_t* mediumBytes = medium.data();
  pool.give(large, now);
  pool.give(medium, now);
  EXPECT_TRUE(large.empty() && large.capacity() == 0);
  EXPECT_EQ(pool.keptBuffers(), 2u);
  // 100 KiB fits both kept buffers; the 256 KiB one comes back, known by its data pointer, and the
  // 1 MiB one stays kept.
  const std::vector<uint8_t> taken = pool.take(100 * 1024, now);
  EXPECT_EQ(taken.data(), mediumBytes);
  EXPECT_EQ(pool.keptBuffers(), 1u);
  // Nothing kept is large enough: a new buffer of the rounded size.
  const std::vector<uint8_t> fresh = pool.take(2 * kMiB, now);
  EXPECT_GE(fresh.capacity(), BufferPool::capacityFor(2 * kMiB));
  EXPECT_EQ(pool.keptBuffers(), 1u);
}

TEST(BufferPool, HandsABufferBackHoldingItsBytesSoResizingItFillsNothing) {
  BufferPool pool;
  const Clock::time_point now;
  std::vector<uint8_t> full(200 * 1024, 0xAB);
  pool.give(full, now);
  std::vector<uint8_t> again = pool.take(150 * 1024, now);
  ASSERT_EQ(again.size(), 200u * 1024);
  again.resize(150 * 1024);  // shrinking: the bytes stay as they were
  EXPECT_EQ(again[150 * 1024 - 1], 0xAB);
}

TEST(BufferPool, KeepsNeitherSmallBuffersNorMoreThanItsBounds) {
  BufferPool pool;
  const Clock::time_point now;
  std::vector<uint8_t> small = bufferOf(BufferPool::kMinCapacity - 1);
  pool.give(small, now);
  EXPECT_EQ(pool.keptBuffers(), 0u);
  // Six 1 MiB buffers against bounds of four buffers and 5 MiB; the checks only require the bounds
  // to hold, not which buffers stay.
  for (size_t i = 0; i < BufferPool::kMaxBuffers + 2; ++i) {
    std::vector<uint8_t> buffer = bufferOf(kMiB);
    pool.give(buffer, now);
  }
  EXPECT_LE(pool.keptBuffers(), BufferPool::kMaxBuffers);
  EXPECT_LE(pool.keptBytes(), BufferPool::kMaxKeptBytes);
  // One buffer larger than the whole bound is not kept either.
  std::vector<uint8_t> huge = bufferOf(BufferPool::kMaxKeptBytes + 1);
  const size_t before = pool.keptBytes();
  pool.give(huge, now);
  EXPECT_EQ(pool.keptBytes(), before);
}

TEST(BufferPool, LetsGoOfBuffersNobodyTookForAWhile) {
  BufferPool pool;
  const Clock::time_point start;
  std::vector<uint8_t> first = bufferOf(kMiB);
  pool.give(first, start);
  std::vector<uint8_t> second = bufferOf(kMiB);
  pool.give(second, start + BufferPool::kIdleRelease / 2);
  // At start + 2 s the first buffer has waited the full kIdleRelease and goes; the second, given
  // at 1 s, stays, so true.
  EXPECT_TRUE(pool.releaseIdle(start + BufferPool::kIdleRelease));
  EXPECT_EQ(pool.keptBuffers(), 1u);
  // At 4 s the second has waited 3 s and goes too; nothing is left, so false.
  EXPECT_FALSE(pool.releaseIdle(start + 2 * BufferPool::kIdleRelease));
  EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST(BufferPool, GrowsABufferIntoAPooledOneKeepingItsBytes) {
  std::vector<uint8_t> bytes = {1, 2, 3};
  // Ten bytes leave the vector to its own growth; 300 KiB moves the three bytes into a pooled
  // buffer.
  reserveFromPool(bytes, 10);  // small: left to the vector's own growth
  EXPECT_LT(bytes.capacity(), BufferPool::kMinCapacity);
  reserveFromPool(bytes, 300 * 1024);
  EXPECT_GE(bytes.capacity(), 300u * 1024);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quorvel::internal
