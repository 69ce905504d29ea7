// Giving memory back to the system once a burst is over: frames are kept on
// the heap, whose freed pages stay mapped for the next frame, and once a
// megabyte or more was freed the heap's free pages are handed back with
// malloc_trim, at most once a second. Used from the event loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvel::manager {

// Call once, before the loop allocates anything large.
void keepFreedFrameMemory();

class MemoryReturn {
 public:
  using Clock = std::chrono::steady_clock;

  // Records that about `bytes` were freed.
  void freed(size_t bytes) { debt_ += bytes; }
  // Trims when enough was freed and the last trim is a second old. True when
  // a later call may still have work (the loop should wake up for it).
  bool maybeTrim(Clock::time_point now);

 private:
  size_t debt_ = 0;
  Clock::time_point lastTrim_;
};

}  // namespace quorvel::manager
