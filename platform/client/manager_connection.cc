#include "client/manager_connection.h"

#include <algorithm>
#include <optional>

#include "client/remote_object.h"
#include "ipc/buffer_pool.h"
#include "ipc/parcel_access.h"
#include "wire/manager_socket.h"
#include "wire/object_frames.h"

namespace quorvel {
namespace {

constexpr uint32_t kGreetingSerial = 1;
// Releases and unlinks are small and the manager reads them at once; this
// only bounds a manager that stopped reading.
constexpr std::chrono::milliseconds kNoticeSendTimeout{2000};
// Replies held to go out with the next ones are sent once they reach this.
constexpr size_t kHeldReplyBytes = 64 * 1024;

bool carriesLocalObject(const Parcel& parcel) {
  const std::vector<sp<IBinder>>& objects = internal::ParcelAccess::objects(parcel);
  return std::any_of(objects.begin(), objects.end(),
                     [](const sp<IBinder>& object) { return object->handle() == 0; });
}

TransactionAnswer transactionAnswer(uint32_t serial, StatusCode status, Parcel reply,
                                    std::vector<int> descriptors = {}) {
  TransactionAnswer answer;
  // The status and a parcel within the limit always fit one frame.
  (void)wire::FrameWriter(wire::FrameKind::kTransactionReply, serial)
      .descriptorCount(descriptors.size())
      .i32(status)
      .finishBefore(reply.encodedSize(), &answer.head);
  answer.reply = std::move(reply);
  answer.descriptors = std::move(descriptors);
  return answer;
}

// A send the kernel refused for its descriptors put nothing on the stream,
// which stays usable (FrameChannel::send says so with kLimitReached); any
// other failure may have left part of a frame behind.
bool nothingSent(StatusCode status) { return status == kLimitReached; }

DeathReason deathReasonOf(int32_t reason) {
  return reason == wire::kObjectDropped ? DeathReason::kObjectDropped : DeathReason::kOwnerGone;
}

}  // namespace

sp<ManagerConnection> ManagerConnection::open(const char* path) {
  // A manager older than objects refuses their version at the greeting with
  // kBadValue; the client then greets as it always did and goes without.
  for (const uint32_t version : {wire::kObjectsVersion, wire::kClientProtocolVersion}) {
    std::unique_ptr<FrameChannel> channel;
    ManagerGreeting greeting;
    const StatusCode status =
        openManagerChannel(path, kGreetingSerial, &channel, &greeting, -1, version);
    if (status == kOk) return adopt(std::move(channel), greeting, version, kGreetingSerial + 1);
    if (status != kBadValue) return nullptr;
  }
  return nullptr;
}

sp<ManagerConnection> ManagerConnection::adopt(std::unique_ptr<FrameChannel> channel,
                                               const ManagerGreeting& greeting, uint32_t version,
                                               uint32_t nextSerial) {
  return sp<ManagerConnection>(
      new ManagerConnection(std::move(channel), greeting, version, nextSerial));
}

ManagerConnection::ManagerConnection(std::unique_ptr<FrameChannel> channel,
                                     const ManagerGreeting& greeting, uint32_t version,
                                     uint32_t nextSerial)
    : channel_(std::move(channel)),
      // A manager that advertises more than any manager may would otherwise
      // let one request hang its caller for weeks.
      replyTimeout_(
          std::chrono::milliseconds(std::min(greeting.callTimeoutMs, wire::kMaxCallTimeoutMs)) +
          kClientTimeoutMargin),
      maxCallsInFlight_(greeting.maxCallsInFlight),
      features_(greeting.features),
      nextSerial_(nextSerial),
      carriesObjects_(version >= wire::kObjectsVersion &&
                      (greeting.features & wire::kFeatureObjects) != 0),
      carriesDescriptors_(carriesObjects_ && (greeting.features & wire::kFeatureDescriptors) != 0) {
}

ManagerConnection::~ManagerConnection() = default;

void ManagerConnection::markDead() {
  if (channel_ == nullptr) return;
  channel_.reset();
  heldReplies_.clear();
  // Nobody can reach this process's objects through it any more, and the
  // remote objects it holds are gone for this process.
  book_.forgetLocalObjects();
  book_.connectionLost();
}

uint32_t ManagerConnection::takeSerial(const void* owner) {
  if (nextSerial_ == 0) ++nextSerial_;  // after wrapping: 0 is never a call's
  const uint32_t serial = nextSerial_++;
  expected_.findOrAdd(serial) = owner;
  return serial;
}

void ManagerConnection::forgetSerial(uint32_t serial) {
  expected_.erase(serial);
  if (!parked_.empty()) parked_.erase(serial);
}

bool ManagerConnection::park(Frame& frame) {
  const uint32_t serial = frame.header.serial;
  if (expected_.find(serial) == nullptr &&
      std::find(waiting_.begin(), waiting_.end(), serial) == waiting_.end()) {
    return false;
  }
  parked_.try_emplace(serial, std::move(frame));
  return true;
}

StatusCode ManagerConnection::sendOut(const std::vector<uint8_t>& frame, Deadline deadline,
                                      const Parcel* parcel, const std::vector<int>& descriptors) {
  if (const StatusCode held = flushHeldReplies(); held != kOk) return held;
  return parcel != nullptr ? channel_->send(frame, parcel->encoded(), deadline, descriptors)
                           : channel_->send(frame, {}, deadline, descriptors);
}

StatusCode ManagerConnection::descriptorsToPass(const Parcel& parcel,
                                                std::vector<int>* descriptors) const {
  descriptors->clear();
  const auto& held = internal::ParcelAccess::descriptors(parcel);
  const size_t items = internal::ParcelAccess::descriptorItemCount(parcel);
  if (items == 0) return kOk;
  // Exactly one each: a parcel that holds more than its items name was built
  // behind damage, and its descriptors could pair with the wrong items.
  if (!carriesDescriptors_ || held.size() != items) return kBadValue;
  if (items > wire::kMaxDescriptorsPerFrame) return kMessageTooLarge;
  for (size_t i = 0; i < items; ++i) {
    if (held[i] == nullptr || !held[i]->valid()) return kBadValue;
    descriptors->push_back(held[i]->get());
  }
  return kOk;
}

StatusCode ManagerConnection::sendFrameWithDescriptors(const std::vector<uint8_t>& frame,
                                                       const std::vector<int>& descriptors,
                                                       Deadline deadline) {
  if (dead()) return kDeadObject;
  const StatusCode status = sendOut(frame, deadline, nullptr, descriptors);
  if (status != kOk && !nothingSent(status)) markDead();
  return status;
}

StatusCode ManagerConnection::flushHeldReplies() {
  if (dead()) return kDeadObject;
  if (heldReplies_.empty()) return kOk;
  const StatusCode status = channel_->send(heldReplies_, deadlineAfter(replyTimeout_));
  heldReplies_.clear();
  // A burst's worth of replies must not stay pinned.
  if (heldReplies_.capacity() > kHeldReplyBytes) heldReplies_.shrink_to_fit();
  if (status != kOk) markDead();
  return status;
}

StatusCode ManagerConnection::sendFrames(const std::vector<uint8_t>& frames, Deadline deadline) {
  if (dead()) return kDeadObject;
  const StatusCode status = sendOut(frames, deadline);
  if (status != kOk) markDead();  // part of a frame may be out
  return status;
}

void ManagerConnection::sendBestEffort(const std::vector<uint8_t>& frame) {
  if (!dead() && sendOut(frame, deadlineAfter(kNoticeSendTimeout)) != kOk) markDead();
}

ReceiveResult ManagerConnection::receiveExpected(const void* owner, Frame* frame,
                                                 Deadline deadline) {
  const ReceiveResult result = receiveExpectedFrame(owner, frame, deadline);
  // As for a synchronous wait: no reply stays held once the batch goes on.
  // (A failed send marks the connection dead; the batch sees that next.)
  if (!dead()) (void)flushHeldReplies();
  return result;
}

ReceiveResult ManagerConnection::receiveExpectedFrame(const void* owner, Frame* frame,
                                                      Deadline deadline) {
  for (auto parked = parked_.begin(); parked != parked_.end(); ++parked) {
    const void* const* taken = expected_.find(parked->first);
    if (taken == nullptr || *taken != owner) continue;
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
    if (handleUnsolicited(*frame)) continue;
    const void* const* expected = expected_.find(frame->header.serial);
    if (expected == nullptr) continue;
    if (*expected == owner) return result;
    (void)park(*frame);
  }
}

StatusCode ManagerConnection::exchange(const std::vector<uint8_t>& frame, uint32_t serial,
                                       wire::FrameKind replyKind, Frame* reply,
                                       const Parcel* parcel, const std::vector<int>& descriptors) {
  if (dead()) return kDeadObject;
  const Deadline deadline = deadlineAfter(replyTimeout_);
  const StatusCode status = sendOut(frame, deadline, parcel, descriptors);
  if (status != kOk) {
    // Unless the kernel refused its descriptors, part of the frame may be
    // out: the stream can no longer be trusted.
    if (!nothingSent(status)) markDead();
    return status;
  }
  if (parcel != nullptr) book_.noteSent(*parcel);
  return awaitReply(serial, replyKind, deadline, reply);
}

StatusCode ManagerConnection::invokeHandle(uint64_t handle, uint32_t code, const Parcel& request,
                                           Parcel* reply, uint32_t flags) {
  if (reply == &request) {
    // The reply is emptied before the request goes out: one parcel passed
    // as both sends a copy of what it held.
    const Parcel held(request);
    return invokeHandle(handle, code, held, reply, flags);
  }
  if (reply != nullptr) *reply = Parcel();
  if (request.encodedSize() > kMaxParcelBytes) return kMessageTooLarge;
  if (!carriesObjects_ && carriesLocalObject(request)) return kBadValue;
  std::vector<int> descriptors;
  if (const StatusCode passing = descriptorsToPass(request, &descriptors); passing != kOk) {
    return passing;
  }
  const uint32_t serial = nextSerial_++;
  std::vector<uint8_t> frame;
  wire::FrameWriter writer(wire::FrameKind::kInvoke, serial);
  writer.descriptorCount(descriptors.size());
  wire::writeInvokeFields(writer, handle, code, flags);
  if (writer.finishBefore(request.encodedSize(), &frame) != kOk) return kMessageTooLarge;
  Frame answer;
  const StatusCode status =
      exchange(frame, serial, wire::FrameKind::kInvokeReply, &answer, &request, descriptors);
  if (status != kOk) return status;
  // The manager answers a one-way call itself once it has taken it (a
  // manager older than one-way calls waits for the service): either way
  // the caller gets no reply parcel.
  return readInvokeReply(answer, (flags & kOneWayCall) != 0 ? nullptr : reply);
}

StatusCode ManagerConnection::readInvokeReply(Frame& frame, Parcel* reply) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  if (!reader.i32(&status)) return kMalformedMessage;
  // A reply nobody keeps is still read, for the references it holds.
  std::optional<Parcel> scratch;
  Parcel* target = reply != nullptr ? reply : &scratch.emplace();
  size_t objectItems = 0;
  StatusCode decoded = internal::ParcelAccess::decodeTail(
      *target, frame.payload, frame.payload.size() - reader.remaining(), &objectItems);
  // A parcel whose descriptors do not match its items keeps none of them.
  if (const StatusCode adopted =
          internal::ParcelAccess::adoptDescriptors(*target, std::move(frame.descriptors));
      decoded == kOk) {
    decoded = adopted;
  }
  // The references the manager counted for the reply's handles are given
  // back once the parcel and whatever was read out of it let them go.
  if (objectItems > 0) book_.adopt(target, [this](uint64_t handle) { return makeProxy(handle); });
  return decoded != kOk ? decoded : status;
}

sp<IBinder> ManagerConnection::makeProxy(uint64_t handle) {
  return sp<IBinder>(new RemoteObject(sp<ManagerConnection>(this), handle));
}

sp<IBinder> ManagerConnection::proxyFor(uint64_t handle, bool counted) {
  return book_.proxyFor(handle, counted, [this](uint64_t made) { return makeProxy(made); });
}

void ManagerConnection::proxyGone(uint64_t handle) {
  bool linked = false;
  const uint32_t references = book_.proxyGone(handle, &linked);
  if (dead() || !carriesObjects_) return;
  if (linked) sendBestEffort(wire::encodeBoundedFrame(wire::DeathLinkRequest{true, handle}, 0));
  if (references > 0) {
    sendBestEffort(wire::encodeBoundedFrame(wire::ReleaseRequest{handle, references}, 0));
  }
}

StatusCode ManagerConnection::dropObject(uint64_t id) {
  if (dead()) return kDeadObject;
  if (!carriesObjects_) return kBadValue;
  // The manager answers with kObjectUnreferenced for the writes it saw, which
  // lets the book let go of the object as for any other.
  sendBestEffort(wire::encodeBoundedFrame(wire::DropObjectRequest{id}, 0));
  return dead() ? kDeadObject : kOk;
}

StatusCode ManagerConnection::watchDeath(uint64_t handle, const sp<DeathWatcher>& watcher) {
  if (watcher == nullptr) return kBadValue;
  if (dead()) return kDeadObject;
  if (!carriesObjects_) return kBadValue;
  bool first = false;
  if (!book_.link(handle, watcher, &first)) return kOk;  // linked already
  if (!first) return kOk;
  Frame frame;
  StatusCode status = request(
      wire::FrameKind::kDeathLink, wire::FrameKind::kLinkReply,
      [&](wire::FrameWriter& writer) { writer.u64(handle); }, &frame);
  if (status == kOk) {
    wire::LinkReply reply;
    status = wire::decodeFrame(frame, &reply) ? reply.status : kMalformedMessage;
  }
  if (status != kOk) {
    bool last = false;
    (void)book_.unlink(handle, watcher, &last);
  }
  return status;
}

StatusCode ManagerConnection::unwatchDeath(uint64_t handle, const sp<DeathWatcher>& watcher) {
  bool last = false;
  if (!book_.unlink(handle, watcher, &last)) return kNameNotFound;
  if (last && !dead() && carriesObjects_) {
    sendBestEffort(wire::encodeBoundedFrame(wire::DeathLinkRequest{true, handle}, 0));
  }
  return kOk;
}

TransactionAnswer ManagerConnection::answerTransaction(Frame& transaction,
                                                       std::vector<sp<IBinder>>* carried) {
  const uint32_t serial = transaction.header.serial;
  wire::PayloadReader reader(transaction.payload.data(), transaction.payload.size());
  wire::TransactionFields fields;
  if (!wire::readTransactionFields(reader, &fields)) {
    return transactionAnswer(serial, kMalformedMessage, Parcel());
  }
  Parcel request;
  size_t objectItems = 0;
  if (internal::ParcelAccess::decodeTail(request, transaction.payload,
                                         transaction.payload.size() - reader.remaining(),
                                         &objectItems) != kOk ||
      internal::ParcelAccess::adoptDescriptors(request, std::move(transaction.descriptors)) !=
          kOk) {
    return transactionAnswer(serial, kMalformedMessage, Parcel());
  }
  if (objectItems > 0) book_.adopt(&request, [this](uint64_t handle) { return makeProxy(handle); });
  *carried = internal::ParcelAccess::objects(request);
  const sp<IBinder> object = book_.localObject(fields.objectId);
  if (object == nullptr) return transactionAnswer(serial, kDeadObject, Parcel());
  Parcel reply;
  const StatusCode status = object->answerRemoteCall(
      fields.code, request, &reply, fields.flags,
      CallerIdentity{static_cast<uid_t>(fields.caller.uid), static_cast<gid_t>(fields.caller.gid),
                     static_cast<pid_t>(fields.caller.pid)});
  // Nobody reads a one-way call's reply: the manager only needs its status.
  if ((fields.flags & kOneWayCall) != 0) return transactionAnswer(serial, status, Parcel());
  if (reply.encodedSize() > kMaxParcelBytes) {
    return transactionAnswer(serial, kMessageTooLarge, Parcel());
  }
  if (!carriesObjects_ && carriesLocalObject(reply)) {
    return transactionAnswer(serial, kBadValue, Parcel());
  }
  std::vector<int> descriptors;
  if (const StatusCode passing = descriptorsToPass(reply, &descriptors); passing != kOk) {
    return transactionAnswer(serial, passing, Parcel());
  }
  // Counted as sent once the frame is out (see answerAndReply).
  const std::vector<sp<IBinder>>& replied = internal::ParcelAccess::objects(reply);
  carried->insert(carried->end(), replied.begin(), replied.end());
  return transactionAnswer(serial, status, std::move(reply), std::move(descriptors));
}

StatusCode ManagerConnection::answerAndReply(Frame& transaction) {
  // The handler may let go of the last reference to this connection (a host
  // that gives the connection up, a manager that reconnects).
  const sp<ManagerConnection> keepAlive(this);
  std::vector<sp<IBinder>> carried;  // released only once the reply is out
  const TransactionAnswer answer = answerTransaction(transaction, &carried);
  // The handler may have lost the connection itself.
  if (dead()) return kDeadObject;
  // Replies to calls that arrived together go out together, once the last
  // of them is answered: held only while the next frame, already here, is
  // another call, whose answer sends or holds them in turn. Not one that
  // carries objects: the references it hands over are let go when this
  // returns, and must not overtake it.
  // Nor one that passes descriptors: they go with a write of their own.
  const size_t answerBytes = answer.head.size() + answer.reply.encodedSize();
  if (carried.empty() && answer.descriptors.empty() &&
      channel_->bufferedFrameKind() == wire::FrameKind::kTransaction &&
      heldReplies_.size() + answerBytes <= kHeldReplyBytes) {
    heldReplies_.insert(heldReplies_.end(), answer.head.begin(), answer.head.end());
    heldReplies_.insert(heldReplies_.end(), answer.reply.encoded().begin(),
                        answer.reply.encoded().end());
    return kOk;
  }
  StatusCode status =
      sendOut(answer.head, deadlineAfter(replyTimeout_), &answer.reply, answer.descriptors);
  if (status == kOk) {
    book_.noteSent(answer.reply);
    return kOk;
  }
  // The reply's descriptors could not go: the caller learns why instead, and
  // the objects it held were never handed over.
  if (nothingSent(status)) {
    const TransactionAnswer refusal =
        transactionAnswer(transaction.header.serial, kLimitReached, Parcel());
    status = sendOut(refusal.head, deadlineAfter(replyTimeout_), &refusal.reply);
  }
  if (status != kOk) markDead();
  return status;
}

bool ManagerConnection::handleUnsolicited(Frame& frame) {
  switch (frame.header.kind) {
    case wire::FrameKind::kTransaction:
      (void)answerAndReply(frame);
      return true;
    case wire::FrameKind::kDeathNotice: {
      wire::DeathNotice notice;
      if (wire::decodeFrame(frame, &notice)) {
        book_.objectDied(notice.handle, deathReasonOf(notice.reason));
      }
      return true;
    }
    case wire::FrameKind::kObjectUnreferenced: {
      wire::ObjectUnreferenced notice;
      if (wire::decodeFrame(frame, &notice)) {
        const sp<IBinder> object = book_.noteUnreferenced(notice.objectId, notice.writesSeen);
        if (object != nullptr) object->remoteReferencesGone();
      }
      return true;
    }
    case wire::FrameKind::kNameLost:
      if (onNameLost) onNameLost(frame);
      return true;
    default:
      return false;
  }
}

StatusCode ManagerConnection::handleEvents() {
  const sp<ManagerConnection> keepAlive(this);  // handlers run from here
  for (;;) {
    if (dead()) return kDeadObject;
    Frame frame;
    switch (channel_->receive(&frame, std::chrono::steady_clock::now())) {
      case ReceiveResult::kGotFrame:
        break;
      case ReceiveResult::kDeadlinePassed:
        // A loop's turn: the buffers kept from large calls go back once idle.
        (void)internal::BufferPool::shared().releaseIdle();
        return flushHeldReplies();
      case ReceiveResult::kWoken:
      case ReceiveResult::kPeerClosed:
      case ReceiveResult::kMalformed:
        markDead();
        return kDeadObject;
    }
    if (frame.header.kind == wire::FrameKind::kGoodbye) {
      markDead();
      return kDeadObject;
    }
    if (!handleUnsolicited(frame)) (void)park(frame);
  }
}

StatusCode ManagerConnection::awaitReply(uint32_t serial, wire::FrameKind replyKind,
                                         Deadline deadline, Frame* reply) {
  // While this waits, a nested call (a handler run for the manager) may read
  // this reply first: it keeps it here. The handler may also let go of the
  // last other reference to this connection.
  const sp<ManagerConnection> keepAlive(this);
  waiting_.push_back(serial);
  StatusCode status = awaitExpected(serial, replyKind, deadline, reply);
  waiting_.pop_back();
  parked_.erase(serial);
  // A reply held while this waited must not stay behind once the caller has
  // its answer: nothing may read the next frame for a while.
  if (const StatusCode held = flushHeldReplies(); status == kOk && held != kOk) status = held;
  return status;
}

StatusCode ManagerConnection::awaitExpected(uint32_t serial, wire::FrameKind replyKind,
                                            Deadline deadline, Frame* reply) {
  for (;;) {
    if (const auto parked = parked_.find(serial); parked != parked_.end()) {
      *reply = std::move(parked->second);
      parked_.erase(parked);
    } else {
      if (dead()) return kDeadObject;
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
      if (handleUnsolicited(*reply)) continue;
      if (reply->header.serial != serial) {
        // A batch's or an outer request's reply is kept for it; anything else
        // is the late answer to a request given up on.
        (void)park(*reply);
        continue;
      }
    }
    if (reply->header.kind == replyKind) return kOk;
    // The right serial on the wrong kind of frame: the peer is not following the protocol.
    markDead();
    return kDeadObject;
  }
}

}  // namespace quorvel
