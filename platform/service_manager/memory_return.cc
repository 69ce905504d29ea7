#include "service_manager/memory_return.h"

#include <malloc.h>

namespace quorvel::manager {
namespace {

// Every frame comes from the heap (the largest is a little over 1 MiB), and a
// free at the top of the heap does not give pages back at once: a megabyte
// frame mapped and unmapped per call paid about 250 page faults each time,
// most of the cost of carrying it. What a burst leaves free goes back with
// the trim below, a second later.
constexpr int kMmapThresholdBytes = 4 * 1024 * 1024;
constexpr int kTrimThresholdBytes = 64 * 1024 * 1024;
// Below this, trimming costs more than it gives back.
constexpr size_t kTrimAfterFreedBytes = 1024 * 1024;
constexpr std::chrono::seconds kTrimInterval{1};

}  // namespace

void keepFreedFrameMemory() {
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

bool MemoryReturn::maybeTrim(Clock::time_point now) {
  if (largeFreed_) {
    largeFreed_ = false;
    lastLargeFree_ = now;
  }
  if (debt_ < kTrimAfterFreedBytes) return false;
  if (!waiting_) {
    waiting_ = true;
    waitingSince_ = now;
  }
  const bool quiet = now - lastLargeFree_ >= kQuietBeforeTrim;
  if (now - lastTrim_ < kTrimInterval || (!quiet && now - waitingSince_ < kLongestWait)) {
    return true;
  }
  (void)::malloc_trim(0);
  debt_ = 0;
  waiting_ = false;
  lastTrim_ = now;
  return false;
}

}  // namespace quorvel::manager
