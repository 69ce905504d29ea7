// Giving memory back to the system once a burst is over: frames are kept on
// the heap, whose freed pages stay mapped for the next frame, and once a
// megabyte or more was freed the heap's free pages are handed back with
// malloc_trim, at most once a second. A trim waits until nothing of 64 KiB
// or more (a frame, a read, a kept buffer) was freed for half a second: one
// in the middle of a burst of large calls hands back the pages its next
// frames are about to use, and one in the middle of a connection's teardown
// leaves the rest of it behind. But it never waits longer than two seconds
// after the memory was freed, so that no stream of calls keeps the memory
// of another's burst. Used from the event loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel::manager {

// Call once, before the loop allocates anything large.
void keepFreedFrameMemory();

class MemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;

  // A free at least this large is part of a burst.
  static constexpr size_t kLargeFreeBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kQuietBeforeTrim{500};
  static constexpr std::chrono::seconds kLongestWait{2};

  // Records that about `bytes` were freed.
  void freed(size_t bytes) {
    debt_ += bytes;
    if (bytes >= kLargeFreeBytes) largeFreed_ = true;
  }
  // Trims when enough was freed and the last trim is a second old, once no
  // large free was recorded for kQuietBeforeTrim or the memory has waited
  // kLongestWait. True when a later call may still have work (the loop
  // should wake up for it).
  bool maybeTrim(Clock::time_point now);

 private:
  size_t debt_ = 0;
  bool largeFreed_ = false;  // since the last look
  bool waiting_ = false;     // debt_ is enough, since waitingSince_
  Clock::time_point waitingSince_;
  Clock::time_point lastLargeFree_;
  Clock::time_point lastTrim_;
};

}  // namespace quorvel::manager
