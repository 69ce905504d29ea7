// ManagerConnection: a client's connection to the service manager, shared by
// the ServiceManager object and every remote object obtained through it.
// Requests are synchronous: each is sent with a fresh serial and the caller
// waits for the reply carrying that serial; frames carrying another serial are
// dropped. Once the manager is gone, or failed to answer a request in time,
// the connection stays dead and every request fails at once with kDeadObject.
// Reference counted; used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "quorvel/utils/ref_base.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/strong_pointer.h"
#include "wire/frame_channel.h"
#include "wire/manager_socket.h"
#include "wire/wire_format.h"

namespace quorvel {

// How much longer than the manager a client waits for a reply: the manager
// answers kTimedOut itself when a service is slow, so this only fires when the
// manager itself is stuck.
inline constexpr std::chrono::milliseconds kClientTimeoutMargin{5000};

class ManagerConnection : public RefBase {
 public:
  // Connects to the manager at path and greets it; null when that fails.
  static sp<ManagerConnection> open(const char* path);

  // Sends a request built by fill() on a writer of the given kind and waits
  // for the reply of replyKind with the same serial. kDeadObject when the
  // connection is or becomes dead, kTimedOut when no reply came in time (the
  // connection is dead after that: the manager itself is stuck),
  // kMessageTooLarge when the request does not fit a frame (nothing is sent).
  template <typename Fill>
  [[nodiscard]] StatusCode request(wire::FrameKind kind, wire::FrameKind replyKind, Fill fill,
                                   Frame* reply) {
    const uint32_t serial = nextSerial_++;
    wire::FrameWriter writer(kind, serial);
    fill(writer);
    std::vector<uint8_t> frame;
    if (writer.finish(&frame) != kOk) return kMessageTooLarge;
    return exchange(frame, serial, replyKind, reply);
  }

  bool dead() const { return channel_ == nullptr; }
  // What the manager said in its greeting: the calls one connection may have
  // in flight (0 when it did not say) and its wire::kFeature... bits.
  uint32_t maxCallsInFlight() const { return maxCallsInFlight_; }
  bool hasFeature(uint32_t feature) const { return (features_ & feature) != 0; }

  // For requests kept in flight together (CallBatch): serials of their own,
  // frames sent as they are, and replies received as they come. A serial
  // taken here stays expected by its owner until forgetSerial(); its reply
  // is kept for that owner when a synchronous request() or another owner's
  // receiveExpected() reads it first, instead of being dropped as the answer
  // to a request given up on.
  uint32_t takeSerial(const void* owner);
  // Ends the connection for good: the manager broke the protocol or stopped
  // answering.
  void markDead() { channel_.reset(); }
  void forgetSerial(uint32_t serial);
  // Sends one or more finished frames. kDeadObject or kTimedOut as request()
  // (the connection is dead after either).
  [[nodiscard]] StatusCode sendFrames(const std::vector<uint8_t>& frames, Deadline deadline);
  // The next reply to one of owner's serials: kGotFrame, kDeadlinePassed
  // (the connection stays usable), or kPeerClosed once the connection is or
  // becomes dead. Frames nobody expects are dropped.
  [[nodiscard]] ReceiveResult receiveExpected(const void* owner, Frame* frame, Deadline deadline);
  // How long a request waits for its reply: the manager's call timeout, as it
  // advertised it but never beyond wire::kMaxCallTimeoutMs, plus a margin.
  std::chrono::milliseconds replyTimeout() const { return replyTimeout_; }

 private:
  ManagerConnection(std::unique_ptr<FrameChannel> channel, const ManagerGreeting& greeting,
                    uint32_t nextSerial);

  StatusCode exchange(const std::vector<uint8_t>& frame, uint32_t serial, wire::FrameKind replyKind,
                      Frame* reply);
  StatusCode awaitReply(uint32_t serial, wire::FrameKind replyKind, Deadline deadline,
                        Frame* reply);

  std::unique_ptr<FrameChannel> channel_;  // null once the connection is dead
  std::chrono::milliseconds replyTimeout_;
  uint32_t maxCallsInFlight_;
  uint32_t features_;
  uint32_t nextSerial_;
  // Keeps a reply that reached the wrong reader for its owner; true when kept.
  bool park(Frame& frame);

  std::unordered_map<uint32_t, const void*> expected_;  // serials taken, with their owners
  std::unordered_map<uint32_t, Frame> parked_;          // at most one reply per expected serial
};

}  // namespace quorvel
