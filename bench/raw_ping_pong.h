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
