// Test support for the daemon's unit tests: a transport that records every
// frame the dispatcher sends and every peer it closes, decoded back into
// frames per connection; requests are built with makeFrame. Test-only; not
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_manager/frame_reader.h"
#include "service_manager/peer_transport.h"
#include "testing/frame_builder.h"
#include "wire/wire_format.h"

namespace quorvel::manager::testing {

using quorvel::testing::makeFrame;

// Descriptors sent with a frame, and where in the recorded bytes that frame ends.
struct RecordedDescriptors {
  HeldDescriptors descriptors;
  uint64_t frameEnd = 0;
};

// The sent frames, decoded; every byte must belong to a whole frame, and
// every frame that announces descriptors must have been sent with them.
std::vector<InboundFrame> splitFrames(const std::vector<uint8_t>& bytes,
                                      std::vector<RecordedDescriptors> descriptors = {});

class RecordingTransport : public PeerTransport {
 public:
  void sendFrame(ConnectionId connection, std::vector<uint8_t> frame) override;
  // Records the bytes like sendFrame(); take() hands the descriptors out
  // with their frame.
  void sendFrameWithDescriptors(ConnectionId connection, std::vector<uint8_t> frame,
                                HeldDescriptors descriptors) override;
  // Records the bytes like sendFrame(), and which buffer was shared.
  void sendSharedFrameSoon(ConnectionId connection, SharedFrame frame) override;
  void closePeer(ConnectionId connection) override { closed.insert(connection); }
  bool isClosing(ConnectionId connection) const override { return closed.count(connection) != 0; }
  // What a test set in backlog: the fake writes nothing anywhere, so nothing
  // is ever queued unless a test says so.
  size_t queuedBytes(ConnectionId connection) const override;
  // Likewise from userBacklog.
  size_t userQueuedBytes(ConnectionId connection) const override;

  // Frames sent to the connection since the last take, decoded.
  std::vector<InboundFrame> take(ConnectionId connection);

  std::map<ConnectionId, std::vector<uint8_t>> sent;
  std::map<ConnectionId, std::vector<RecordedDescriptors>> descriptorsSent;
  std::set<ConnectionId> closed;
  std::map<ConnectionId, size_t> backlog;
  std::map<ConnectionId, size_t> userBacklog;
  // Every shared frame sent to each connection, in order, never taken.
  std::map<ConnectionId, std::vector<SharedFrame>> sharedSent;
};

// Reads the leading i32 status of a reply payload.
int32_t statusOf(const InboundFrame& frame);

}  // namespace quorvel::manager::testing
