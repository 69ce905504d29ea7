#include "service_manager/memory_return.h"

#include <malloc.h>

namespace quorvel::manager {
namespace {

// Frames up to this size come from the heap; larger ones from mmap. Fixing
// the threshold also stops glibc from raising it after the first large free,
// which would leave megabyte frames scattered through the heap.
constexpr int kMmapThresholdBytes = 128 * 1024;
// Below this, trimming costs more than it gives back.
constexpr size_t kTrimAfterFreedBytes = 1024 * 1024;
constexpr std::chrono::seconds kTrimInterval{1};

}  // namespace

void preferReturningLargeBuffers() { (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes); }

bool MemoryReturn::maybeTrim(Clock::time_point now) {
  if (debt_ < kTrimAfterFreedBytes) return false;
  if (now - lastTrim_ < kTrimInterval) return true;
  (void)::malloc_trim(0);
  debt_ = 0;
  lastTrim_ = now;
  return false;
}

}  // namespace quorvel::manager
