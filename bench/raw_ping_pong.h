// The baseline the runtime is compared with: a fixed-size message sent over a
// Unix stream socket to a forked process that sends it straight back. No
// framing, no parsing, no relay. One RawPingPong is used by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "bench/forked_child.h"
#include "bench/posix_io.h"

namespace quorvel::bench {

// A peer's loop: announce readiness, then read one message of messageBytes
// and write it back, until end of file. Returns a process exit status.
int echoFixedMessages(int socket, size_t messageBytes, int readyFd);

class RawPingPong {
 public:
  // Forks the echoing peer; messageBytes is the size of each message.
  explicit RawPingPong(size_t messageBytes);

  bool ready() const { return peer_ != nullptr && peer_->ready(); }
  // Sends one message and reads it back; false when the peer is gone.
  [[nodiscard]] bool roundTrip();

 private:
  UniqueFd socket_;
  std::vector<char> message_;
  std::unique_ptr<ForkedChild> peer_;
};

}  // namespace quorvel::bench
