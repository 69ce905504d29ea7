// PeerTransport: what the daemon's request handling asks of whatever carries
// its bytes — the event loop with real sockets, or a recording fake in tests
// and the fuzz target. No call re-enters a handler: sending and closing only
// queue work. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "service_manager/held_descriptors.h"
#include "service_manager/registry.h"
#include "service_manager/shared_frame.h"

namespace quorvel::manager {

// Who is at the other end of a connection, from SO_PEERCRED (and
// SO_PEERGROUPS for the supplementary groups).
struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups{};  // supplementary groups; may be empty
};

// A frame whose parcel goes on in the buffer it arrived in: head (the frame's
// header and fields) and then body from bodyOffset on, written together. A
// large parcel is never moved to make room for a longer head in front of it.
struct SplitFrame {
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
  size_t bodyOffset = 0;

  size_t size() const { return head.size() + body.size() - bodyOffset; }
  // The two parts as one frame (a copy of the body's part).
  std::vector<uint8_t> joined() && {
    std::vector<uint8_t> frame = std::move(head);
    frame.insert(frame.end(), body.begin() + static_cast<std::ptrdiff_t>(bodyOffset), body.end());
    return frame;
  }
};

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // Queues a finished frame for the connection; ignored for a connection that
  // is gone or being closed.
  virtual void sendFrame(ConnectionId connection, std::vector<uint8_t> frame) = 0;
  // The same for a frame whose header announces descriptors: they go with
  // its first byte, and are closed once it is written or when it never is.
  virtual void sendFrameWithDescriptors(ConnectionId connection, std::vector<uint8_t> frame,
                                        HeldDescriptors descriptors) = 0;
  // Queues a split frame, with its descriptors when there are any. A
  // transport that cannot send it in two parts sends it joined.
  virtual void sendSplitFrame(ConnectionId connection, SplitFrame frame,
                              HeldDescriptors descriptors) {
    if (descriptors.empty()) {
      sendFrame(connection, std::move(frame).joined());
    } else {
      sendFrameWithDescriptors(connection, std::move(frame).joined(), std::move(descriptors));
    }
  }
  // Queues a frame that may wait a few milliseconds to go out with the next
  // ones, so that a stream of small frames to one peer (a monitor's copies)
  // costs a write per batch rather than per frame.
  virtual void sendFrameSoon(ConnectionId connection, std::vector<uint8_t> frame) {
    sendFrame(connection, std::move(frame));
  }
  // As sendFrameSoon(), for a frame that other connections are sent too: a
  // transport that can queue it by reference holds its bytes once for all.
  // Each connection's queue still counts its full size.
  virtual void sendSharedFrameSoon(ConnectionId connection, SharedFrame frame) {
    sendFrameSoon(connection, *frame);
  }
  // Closes the connection after what was queued for it has had one chance to
  // go out. The dispatcher is told through peerClosed() once it is closed.
  virtual void closePeer(ConnectionId connection) = 0;
  // An empty buffer with room for a frame of `size` bytes, kept from a frame
  // already written where the transport keeps them.
  virtual std::vector<uint8_t> takeFrameBuffer(size_t size) {
    std::vector<uint8_t> buffer;
    buffer.reserve(size);
    return buffer;
  }
  // True once the connection is gone or being closed, by either side: its
  // remaining requests need no answer.
  virtual bool isClosing(ConnectionId connection) const = 0;
  // Bytes queued for the connection that its socket has not taken yet; 0 for
  // a connection that is gone. Lets the daemon stop feeding a slow reader
  // before the transport's per-peer cap drops it.
  virtual size_t queuedBytes(ConnectionId connection) const = 0;
  // True when bytes from the peer wait in its socket, not yet read: a peer
  // whose deadline passes while the daemon was busy elsewhere.
  virtual bool hasUnreadInput(ConnectionId) const { return false; }
  // The bytes held for the connection's user, all its connections and both
  // directions, as counted against its quota (0 for a user without one).
  virtual size_t userQueuedBytes(ConnectionId) const { return 0; }
  // From now on the bytes queued for the connection do not count against its
  // user's quota, because the daemon bounds them itself (a monitor's copies).
  virtual void setOutputUncounted(ConnectionId) {}
};

}  // namespace quorvel::manager
