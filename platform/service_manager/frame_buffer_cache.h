// FrameBufferCache: where the buffers of written frames go. Those of small
// frames are kept for the next ones; the rest go to the process's buffer
// pool (which keeps large ones a while). Every
// forwarded call builds two small frames (the transaction to the service,
// the reply to its caller) and frees each once it is written. With many
// calls in flight malloc's small per-size lists run dry and each frame then
// costs a trip through its bins; a buffer from here costs a vector move.
// Keeps at most kMaxKept buffers of at most kMaxCapacity bytes (64 KiB in
// all), for the life of the daemon. Not thread-safe (the loop's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::manager {

class FrameBufferCache {
 public:
  // Every buffer handed out has room for this much, so that a kept one
  // fits any frame of fields and a short parcel.
  static constexpr size_t kMinCapacity = 256;
  static constexpr size_t kMaxCapacity = 512;
  static constexpr size_t kMaxKept = 128;

  FrameBufferCache() { kept_.reserve(kMaxKept); }  // keeping a buffer never allocates

  // An empty buffer with room for `size` bytes: a kept one when it has the
  // room, else a new one.
  std::vector<uint8_t> take(size_t size);
  // Keeps buffer's memory when it is a small frame's and there is room;
  // hands it to the buffer pool otherwise. Leaves buffer empty either way.
  void give(std::vector<uint8_t>& buffer);

  size_t kept() const { return kept_.size(); }

 private:
  std::vector<std::vector<uint8_t>> kept_;
};

}  // namespace quorvel::manager
