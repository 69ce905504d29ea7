// PeerTransport: what the daemon's request handling asks of whatever carries
// its bytes — the event loop with real sockets, or a recording fake in tests
// and the fuzz target. Both calls only queue work: no handler is re-entered
// from inside them. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "service_manager/registry.h"

namespace quorvel::manager {

// Who is at the other end of a connection, from SO_PEERCRED.
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
};

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // Queues a finished frame for the connection; ignored for a connection that
  // is gone or being closed.
  virtual void sendFrame(ConnectionId connection, std::vector<uint8_t> frame) = 0;
  // Closes the connection after what was queued for it has had one chance to
  // go out. The dispatcher is told through peerClosed() once it is closed.
  virtual void closePeer(ConnectionId connection) = 0;
  // True once the connection is gone or being closed, by either side: its
  // remaining requests need no answer.
  virtual bool isClosing(ConnectionId connection) const = 0;
};

}  // namespace quorvel::manager
