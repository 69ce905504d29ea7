// A second baseline with the runtime's shape but none of its work: a message
// goes over a Unix stream socket to a forked relay process, which passes it
// to a forked echo process and passes the answer back. It shows what the
// extra hop through a middle process costs on this machine by itself. One
// RawRelay is used by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "bench/forked_child.h"
#include "bench/posix_io.h"

namespace quorvel::bench {

class RawRelay {
 public:
  // Forks the echo process and the relay; messageBytes is the message size.
  explicit RawRelay(size_t messageBytes);

  bool ready() const { return echo_ && echo_->ready() && relay_ && relay_->ready(); }
  // Sends one message through the relay and reads it back; false when a
  // helper is gone.
  [[nodiscard]] bool roundTrip();

 private:
  UniqueFd socket_;
  std::vector<char> message_;
  std::unique_ptr<ForkedChild> echo_;
  std::unique_ptr<ForkedChild> relay_;
};

}  // namespace quorvel::bench
