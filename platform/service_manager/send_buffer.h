// SendBuffer: a peer socket's kernel send buffer, widened for the write of a
// large frame and narrowed right after it. At the usual size the kernel takes
// a megabyte frame in about nine writes, each waiting for the reader to make
// room; widened, in one. Narrowed at once, a peer that does not read holds at
// most one widened write in the kernel, and heldBeyondUsual() says how much
// of it lies beyond the usual size, so that its user can be charged for it.
// One per connection; not thread-safe.
#pragma once

#include <cstddef>

namespace quorvel::manager {

class SendBuffer {
 public:
  // The unsent part of a frame from which a write is worth widening for.
  static constexpr size_t kWidenFromBytes = 128 * 1024;

  // Widens the socket's buffer to take one frame of the largest size in a
  // write (within the system's wmem_max); false when it stays as it was.
  bool widen(int socket);
  // Back to the usual size. What was written stays queued for the reader;
  // the next write waits until the reader has taken enough of it.
  void narrow(int socket) const;
  // Bytes written and not yet read by the peer beyond the usual size; 0 for
  // a buffer never widened.
  size_t heldBeyondUsual(int socket) const;

 private:
  int usualBytes_ = 0;  // as the kernel reported it before the first widening
  bool widens_ = true;  // false once the first widening made it no larger
};

}  // namespace quorvel::manager
