#include "client/manager_connection.h"

#include <algorithm>

#include "wire/manager_socket.h"

namespace quorvel {

sp<ManagerConnection> ManagerConnection::open(const char* path) {
  constexpr uint32_t kGreetingSerial = 1;
  std::unique_ptr<FrameChannel> channel;
  ManagerGreeting greeting;
  if (openManagerChannel(path, kGreetingSerial, &channel, &greeting) != kOk) return nullptr;
  return sp<ManagerConnection>(
      new ManagerConnection(std::move(channel), greeting.callTimeoutMs, kGreetingSerial + 1));
}

ManagerConnection::ManagerConnection(std::unique_ptr<FrameChannel> channel, uint32_t callTimeoutMs,
                                     uint32_t nextSerial)
    : channel_(std::move(channel)),
      // A manager that advertises more than any manager may would otherwise
      // let one request hang its caller for weeks.
      replyTimeout_(std::chrono::milliseconds(std::min(callTimeoutMs, wire::kMaxCallTimeoutMs)) +
                    kClientTimeoutMargin),
      nextSerial_(nextSerial) {}

StatusCode ManagerConnection::exchange(const std::vector<uint8_t>& frame, uint32_t serial,
                                       wire::FrameKind replyKind, Frame* reply) {
  if (dead()) return kDeadObject;
  const Deadline deadline = deadlineAfter(replyTimeout_);
  if (const StatusCode status = channel_->send(frame, deadline); status != kOk) {
    // Part of the frame may be out: the stream can no longer be trusted.
    markDead();
    return status;
  }
  return awaitReply(serial, replyKind, deadline, reply);
}

StatusCode ManagerConnection::awaitReply(uint32_t serial, wire::FrameKind replyKind,
                                         Deadline deadline, Frame* reply) {
  for (;;) {
    switch (channel_->receive(reply, deadline)) {
      case ReceiveResult::kGotFrame:
        break;
      case ReceiveResult::kDeadlinePassed:
        // The manager answers slow calls itself, so silence this long means it
        // is stuck: later requests fail at once instead of each waiting again.
        markDead();
        return kTimedOut;
      case ReceiveResult::kWoken:
      case ReceiveResult::kPeerClosed:
      case ReceiveResult::kMalformed:
        markDead();
        return kDeadObject;
    }
    if (reply->header.kind == wire::FrameKind::kGoodbye) {
      markDead();
      return kDeadObject;
    }
    if (reply->header.serial != serial) continue;  // the late answer to a request given up on
    if (reply->header.kind == replyKind) return kOk;
    // The right serial on the wrong kind of frame: the peer is not following the protocol.
    markDead();
    return kDeadObject;
  }
}

}  // namespace quorvel
