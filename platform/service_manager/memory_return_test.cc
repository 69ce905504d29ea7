/*
 * Replays timelines of frees and maybeTrim calls against a fresh MemoryReturn, checking its answer
 * at each step. Times are offsets from one Clock::now() taken per timeline.
 */
#include "service_manager/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace quorvel::manager {
namespace {

using std::chrono::milliseconds;
using Clock = MemoryReturn::Clock;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr size_t kLarge = MemoryReturn::kLargeFreeBytes;

// One step of a timeline: at `at` ms, `bytes` are freed in pieces of `piece`
// bytes, then the loop asks; `waits` is what maybeTrim answers (true: look
// again later; false: nothing left to do, having trimmed or not).
struct Step {
  int at;
  size_t bytes;
  // Pieces of at least kLargeFreeBytes count as large frees and put the trim off; smaller ones
  // only add to the debt.
  size_t piece;
  bool waits;
};

struct Timeline {
  const char* name;
  // Eight slots are fixed; count says how many are used.
  Step steps[8];
  int count;
};

TEST(MemoryReturnTest, TrimsOnceABurstIsOverOrHasWaitedLongEnough) {
  // In the burst timeline the last large free is at 400 ms, so at 800 only 400 ms are quiet and it
  // waits, while at 900 the 500 ms have passed and it trims. In the last timeline the trim at 0
  // blocks another until 1000.
  const Timeline timelines[] = {
      {"too little freed: nothing to wait for", {{0, kMiB / 2, kLarge, false}}, 1},
      {"small pieces only: trimmed at once",
       {{0, kMiB, 1 * kKiB, false}, {10, 512, 512, false}},
       2},
      {"a burst of large pieces: trimmed half a second after the last",
       {{0, kMiB, kLarge, true}, {400, kMiB, kLarge, true}, {800, 0, 0, true}, {900, 0, 0, false}},
       4},
      {"small traffic after a burst does not put the trim off",
       {{0, 2 * kMiB, kLarge, true}, {300, 4 * kKiB, 64, true}, {600, 4 * kKiB, 64, false}},
       3},
      {"large pieces that never stop hold it off two seconds at most",
       {{0, kMiB, kLarge, true},
        {400, kLarge, kLarge, true},
        {800, kLarge, kLarge, true},
        {1200, kLarge, kLarge, true},
        {1600, kLarge, kLarge, true},
        {1999, kLarge, kLarge, true},
        {2000, kLarge, kLarge, false}},
       7},
      {"at most one trim a second",
       {{0, kMiB, 1 * kKiB, false},
        {200, kMiB, 1 * kKiB, true},
        {999, 0, 0, true},
        {1000, 0, 0, false}},
       4},
  };
  for (const Timeline& timeline : timelines) {
    SCOPED_TRACE(timeline.name);
    MemoryReturn memory;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < timeline.count; ++i) {
      const Step& step = timeline.steps[i];
      // Zero bytes frees nothing, so a step with bytes 0 only asks at a later time.
      for (size_t freed = 0; freed < step.bytes; freed += step.piece) memory.freed(step.piece);
      EXPECT_EQ(memory.maybeTrim(start + milliseconds(step.at)), step.waits) << "at " << step.at;
    }
  }
}

}  // namespace
}  // namespace quorvel::manager
