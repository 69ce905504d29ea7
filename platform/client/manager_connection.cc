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
      new ManagerConnection(std::move(channel), greeting, kGreetingSerial + 1));
}

ManagerConnection::ManagerConnection(std::unique_ptr<FrameChannel> channel,
                                     const ManagerGreeting& greeting, uint32_t nextSerial)
    : channel_(std::move(channel)),
      // A manager that advertises more than any manager may would otherwise
      // let one request hang its caller for weeks.
      replyTimeout_(
          std::chrono::milliseconds(std::min(greeting.callTimeoutMs, wire::kMaxCallTimeoutMs)) +
          kClientTimeoutMargin),
      maxCallsInFlight_(greeting.maxCallsInFlight),
      features_(greeting.features),
      nextSerial_(nextSerial) {}

uint32_t ManagerConnection::takeSerial(const void* owner) {
  const uint32_t serial = nextSerial_++;
  expected_[serial] = owner;
  return serial;
}

void ManagerConnection::forgetSerial(uint32_t serial) {
  expected_.erase(serial);
  parked_.erase(serial);
}

bool ManagerConnection::park(Frame& frame) {
  if (expected_.count(frame.header.serial) == 0) return false;
  parked_.try_emplace(frame.header.serial, std::move(frame));
  return true;
}

StatusCode ManagerConnection::sendFrames(const std::vector<uint8_t>& frames, Deadline deadline) {
  if (dead()) return kDeadObject;
  const StatusCode status = channel_->send(frames, deadline);
  if (status != kOk) markDead();  // part of a frame may be out
  return status;
}

ReceiveResult ManagerConnection::receiveExpected(const void* owner, Frame* frame,
                                                 Deadline deadline) {
  for (auto parked = parked_.begin(); parked != parked_.end(); ++parked) {
    if (expected_[parked->first] != owner) continue;
    *frame = std::move(parked->second);
    parked_.erase(parked);
    return ReceiveResult::kGotFrame;
  }
  for (;;) {
    if (dead()) return ReceiveResult::kPeerClosed;
    const ReceiveResult result = channel_->receive(frame, deadline);
    if (result == ReceiveResult::kDeadlinePassed) return result;
    if (result != ReceiveResult::kGotFrame || frame->header.kind == wire::FrameKind::kGoodbye) {
      markDead();
      return ReceiveResult::kPeerClosed;
    }
    const auto expected = expected_.find(frame->header.serial);
    if (expected == expected_.end()) continue;
    if (expected->second == owner) return result;
    (void)park(*frame);
  }
}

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
    if (reply->header.serial != serial) {
      // A batch's reply is kept for it; anything else is the late answer to
      // a request given up on.
      (void)park(*reply);
      continue;
    }
    if (reply->header.kind == replyKind) return kOk;
    // The right serial on the wrong kind of frame: the peer is not following the protocol.
    markDead();
    return kDeadObject;
  }
}

}  // namespace quorvel
