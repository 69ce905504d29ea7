#include "service_manager/call_forwarder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"
#include "wire/call_frames.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

bool isOneWay(uint32_t flags) { return (flags & kOneWayCall) != 0; }

// From this size a parcel goes on in the buffer it arrived in; below it a
// copy costs less than giving up the reader's buffer.
constexpr size_t kParcelTravelsOnBytes = 16 * 1024;
// Slots the table of calls in flight keeps once a burst is over (8 KiB):
// a caller's window of pipelined calls drains and fills again all the time,
// and the table would shrink and grow back with it.
constexpr size_t kCallSlotsKept = 512;

bool travelsOn(const std::vector<uint8_t>* buffer, const uint8_t* parcel, size_t parcelSize) {
  return buffer != nullptr && parcelSize >= kParcelTravelsOnBytes && parcel >= buffer->data() &&
         parcel + parcelSize == buffer->data() + buffer->size();
}

// Takes buffer, whose bytes from parcel on are a parcel, as the body of the
// frame that is head followed by that parcel: the parcel stays where it is.
SplitFrame frameAround(std::vector<uint8_t>& buffer, const uint8_t* parcel,
                       std::vector<uint8_t> head) {
  const size_t offset = static_cast<size_t>(parcel - buffer.data());
  SplitFrame frame{std::move(head), std::move(buffer), offset};
  buffer.clear();
  return frame;
}

}  // namespace

void CallForwarder::invoke(ConnectionId caller, const PeerIdentity& callerIdentity,
                           uint32_t callerSerial, const InvokeRequest& request,
                           Clock::time_point now, RefusalStyle refusals) {
  ObjectAddress target;
  StatusCode refusal = admit(caller, callerIdentity, request, now, &target);
  // Only the limits admit() checks lift by waiting; a reference quota lifts
  // only when the owner's user lets go, so its refusal is final.
  const bool liftingLimit = refusal == kLimitReached;
  // Read even for a refused call: the caller's writes of its own objects
  // are counted whatever becomes of them.
  ParcelTranslation objects(objects_, caller, request.parcel, request.parcelSize);
  if (refusal == kOk) refusal = objects.status();
  if (refusal == kOk) refusal = checkDescriptors(request.descriptors, objects, target.owner);
  if (refusal == kOk && !chargeToReceiver(request.descriptors, target.owner, now)) {
    refusal = kLimitReached;
  }
  std::unique_ptr<WatchedCall> watched = watch(callerIdentity, request, objects);
  const uint32_t serial = refusal == kOk ? takeSerial() : 0;
  SplitFrame frame;
  if (refusal == kOk) {
    refusal = buildTransaction(callerIdentity, request, target, objects, serial, &frame);
  }
  if (refusal != kOk) {
    if (watched) monitors_.copyReply(*watched, refusal, nullptr, 0);
    // Only the limits that lift are worth another try; the rest are final.
    if (liftingLimit && refusals == RefusalStyle::kRetryable) {
      refuseCaller(caller, callerSerial, refusal);
    } else {
      answerCaller(caller, callerSerial, refusal, nullptr, 0);
    }
    logCall(callerIdentity.pid, request, refusal);
    return;
  }
  Clock::time_point deadline = now + limits_.callTimeout;
  if (!deadlines_.empty()) deadline = std::max(deadline, deadlines_.last()->deadline);
  const size_t frameBytes = frame.size();
  const bool oneWay = isOneWay(request.flags);
  PendingCall made{.caller = caller,
                   .callerSerial = callerSerial,
                   .callerPid = callerIdentity.pid,
                   .callerUid = callerIdentity.uid,
                   .owner = target.owner,
                   .handle = request.handle,
                   .code = request.code,
                   .flags = request.flags,
                   .oneWay = oneWay,
                   .frameBytes = frameBytes,
                   .deadline = deadline,
                   .watched = std::move(watched),
                   .serial = serial};
  std::unique_ptr<PendingCall>& slot = calls_.findOrAdd(serial);
  slot = takeCallRecord(std::move(made));
  PendingCall& call = *slot;
  shareBytes_[{target.owner, callerIdentity.uid}] += frameBytes;
  deadlines_.append(call);
  byOwner_.findOrAdd(target.owner).append(call);
  if (oneWay) {
    // The caller goes on at once; nothing of the call is left to it.
    ++oneWayByHandle_[request.handle];
    ++oneWayByUid_[callerIdentity.uid];
    ++oneWayByHandleAndUid_[{request.handle, callerIdentity.uid}];
    answerCaller(caller, callerSerial, kOk, nullptr, 0);
  } else {
    byCaller_.findOrAdd(caller).append(call);
    ++callsByUid_.findOrAdd(uidKey(callerIdentity.uid));
  }
  // Only a queue drained to nothing ends the episode: one call squeezing in
  // between refusals must not start a new one (and a new log line).
  if (!busyOwners_.empty() && transport_.queuedBytes(target.owner) == 0) {
    busyOwners_.erase(target.owner);
  }
  send(target.owner, std::move(frame), request.descriptors);
}

StatusCode CallForwarder::checkDescriptors(const HeldDescriptors* descriptors,
                                           const ParcelTranslation& parcel,
                                           ConnectionId receiver) const {
  const size_t count = descriptors == nullptr ? 0 : descriptors->size();
  if (count != parcel.descriptorItems()) return kMalformedMessage;
  // Closed on arrival: the sender's user was past its quota.
  for (size_t i = 0; i < count; ++i) {
    if (!descriptors->descriptors[i].valid()) return kLimitReached;
  }
  if (count > 0 && objects_.versionOf(receiver) < wire::kObjectsVersion) return kBadValue;
  return kOk;
}

bool CallForwarder::chargeToReceiver(HeldDescriptors* descriptors, ConnectionId receiver,
                                     Clock::time_point now) {
  if (descriptors == nullptr || descriptors->empty()) return true;
  // Checked by checkDescriptors(): the receiver greeted with version 4.
  const uid_t uid = objects_.uidOf(receiver).value_or(static_cast<uid_t>(-1));
  const size_t count = descriptors->size();
  // Queued, they wait for the receiver alone: counted against its sender,
  // a receiver that never reads would hold the sender's quota, and so keep
  // it from passing descriptors to anyone.
  descriptors->charge.reset();
  if (!descriptors_.charge(uid, count)) {
    throttle_.line(ThrottledEvent::kDescriptorQuota, now,
                   "refused " + std::to_string(count) + " descriptors for uid " +
                       std::to_string(uid) + ": " + descriptors_.refusalReason(uid));
    return false;
  }
  descriptors->charge = DescriptorCharge(&descriptors_, uid, count);
  return true;
}

void CallForwarder::send(ConnectionId connection, SplitFrame frame, HeldDescriptors* descriptors) {
  const bool withDescriptors = descriptors != nullptr && !descriptors->empty();
  if (!frame.body.empty()) {
    transport_.sendSplitFrame(connection, std::move(frame),
                              withDescriptors ? std::move(*descriptors) : HeldDescriptors{});
  } else if (withDescriptors) {
    transport_.sendFrameWithDescriptors(connection, std::move(frame.head), std::move(*descriptors));
  } else {
    transport_.sendFrame(connection, std::move(frame.head));
  }
}

std::unique_ptr<WatchedCall> CallForwarder::watch(const PeerIdentity& callerIdentity,
                                                  const InvokeRequest& request,
                                                  const ParcelTranslation& objects) {
  if (!monitors_.any()) return nullptr;
  if (!objects.hasObjects()) {
    return monitors_.copyCall(callerIdentity, request.handle, request.code, request.flags,
                              request.parcel, request.parcelSize);
  }
  const std::vector<uint8_t> neutral = objects.neutralCopy(request.parcel, request.parcelSize);
  return monitors_.copyCall(callerIdentity, request.handle, request.code, request.flags,
                            neutral.data(), neutral.size());
}

StatusCode CallForwarder::buildTransaction(const PeerIdentity& callerIdentity,
                                           const InvokeRequest& request,
                                           const ObjectAddress& target, ParcelTranslation& objects,
                                           uint32_t serial, SplitFrame* frame) {
  // The caller is named by its connection's credentials, never by anything
  // in its request. Cannot fail: the parcel fits, and the fields before it
  // take far less than the room kMaxFramePayload leaves beside a parcel.
  static_assert(wire::kTransactionFixedBytes <= wire::kMaxFramePayload - kMaxParcelBytes);
  const wire::TransactionFields fields{
      target.objectId,
      request.code,
      request.flags,
      {callerIdentity.uid, callerIdentity.gid, static_cast<int32_t>(callerIdentity.pid)}};
  const uint32_t ownerVersion = !legacyPeers_.empty() && legacyPeers_.count(target.owner) != 0
                                    ? wire::kLegacyProtocolVersion
                                    : wire::kProtocolVersion;
  const bool travels = travelsOn(request.buffer, request.parcel, request.parcelSize);
  const size_t payload = wire::kTransactionFixedBytes + (travels ? 0 : request.parcelSize);
  wire::FrameWriter writer(wire::FrameKind::kTransaction, serial, payload,
                           transport_.takeFrameBuffer(wire::kFrameHeaderSize + payload));
  writer.descriptorCount(request.descriptors == nullptr ? 0 : request.descriptors->size());
  wire::writeTransactionFields(writer, fields, ownerVersion);
  if (travels) {
    std::vector<uint8_t> head;
    (void)writer.finishBefore(request.parcelSize, &head);
    *frame = frameAround(*request.buffer, request.parcel, std::move(head));
  } else {
    (void)writer.bytes(request.parcel, request.parcelSize).finish(&frame->head);
  }
  if (!objects.hasObjects()) return kOk;
  // The parcel is the frame's tail; its objects are rewritten there in place.
  uint8_t* const parcel = travels ? frame->body.data() + frame->bodyOffset
                                  : frame->head.data() + frame->head.size() - request.parcelSize;
  const StatusCode delivered = objects.deliver(target.owner, parcel);
  if (delivered != kOk) *frame = SplitFrame{};
  return delivered;
}

StatusCode CallForwarder::admit(ConnectionId caller, const PeerIdentity& callerIdentity,
                                const InvokeRequest& request, Clock::time_point now,
                                ObjectAddress* target) {
  if (request.parcelSize > kMaxParcelBytes) return kMessageTooLarge;
  // A guessed handle of an object the caller may not reach looks like one
  // that never was.
  if (!objects_.mayUse(caller, request.handle)) return kDeadObject;
  const ObjectRecord* record = objects_.find(request.handle);
  *target = ObjectAddress{record->owner, record->id};
  // An owner on its way out never sees the call: told at once, a one-way
  // caller is not told its call was taken.
  if (transport_.isClosing(target->owner)) return kDeadObject;
  if (isOneWay(request.flags)) {
    if (const StatusCode oneWay = admitOneWay(callerIdentity, request.handle); oneWay != kOk) {
      return oneWay;
    }
  } else if (callsOf(caller) >= limits_.maxPendingPerCaller) {
    return kLimitReached;
  }
  if (const size_t unread = transport_.queuedBytes(caller); unread > limits_.callerBacklogBytes) {
    // Its replies would only join the ones it has not read yet.
    throttle_.line(ThrottledEvent::kCallerBacklog, now,
                   "refused a call from pid " + std::to_string(callerIdentity.pid) + ", uid " +
                       std::to_string(callerIdentity.uid) + ": " + std::to_string(unread) +
                       " bytes queued for it are still unread");
    return kLimitReached;
  }
  if (callerIdentity.uid != 0 && !isOneWay(request.flags)) {
    const size_t* ofUid = callsByUid_.find(uidKey(callerIdentity.uid));
    if (ofUid != nullptr && *ofUid >= limits_.maxPendingPerUid) {
      throttle_.line(ThrottledEvent::kCallQuota, now,
                     "refused a call from pid " + std::to_string(callerIdentity.pid) + ", uid " +
                         std::to_string(callerIdentity.uid) + ": its user has " +
                         std::to_string(*ofUid) + " calls in flight");
      return kLimitReached;
    }
  }
  const size_t frameBytes =
      wire::kFrameHeaderSize + wire::kTransactionFixedBytes + request.parcelSize;
  if (ownerIsBusy(target->owner, frameBytes)) {
    noteBusyOwner(target->owner, callerIdentity);
    return kLimitReached;
  }
  return checkOwnerShare(callerIdentity, target->owner, now);
}

StatusCode CallForwarder::checkOwnerShare(const PeerIdentity& callerIdentity, ConnectionId owner,
                                          Clock::time_point now) {
  // Root, bound only by the daemon-wide caps here as elsewhere, has no share.
  if (callerIdentity.uid == 0) return kOk;
  const auto share = shareBytes_.find({owner, callerIdentity.uid});
  // A call of any size goes while less than the share waits, so the last one
  // admitted may take the user past it.
  if (share == shareBytes_.end() || share->second < limits_.ownerShareBytesPerUid) return kOk;
  throttle_.line(ThrottledEvent::kServiceShare, now,
                 "refused a call from pid " + std::to_string(callerIdentity.pid) + ", uid " +
                     std::to_string(callerIdentity.uid) + ": its user has " +
                     std::to_string(share->second) +
                     " bytes of calls waiting for the same service, its share");
  return kLimitReached;
}

StatusCode CallForwarder::admitOneWay(const PeerIdentity& callerIdentity, uint64_t handle) const {
  const auto ofObject = oneWayByHandle_.find(handle);
  if (ofObject != oneWayByHandle_.end() && ofObject->second >= limits_.maxOneWayPerObject) {
    return kLimitReached;
  }
  if (callerIdentity.uid == 0) return kOk;
  const auto ofUid = oneWayByUid_.find(callerIdentity.uid);
  if (ofUid != oneWayByUid_.end() && ofUid->second >= limits_.maxOneWayPerUid) {
    return kLimitReached;
  }
  const auto share = oneWayByHandleAndUid_.find({handle, callerIdentity.uid});
  const size_t shareCap = std::max<size_t>(1, limits_.maxOneWayPerObject / 4);
  if (share != oneWayByHandleAndUid_.end() && share->second >= shareCap) return kLimitReached;
  return kOk;
}

size_t CallForwarder::callsOf(ConnectionId caller) const {
  const CallerChain* found = byCaller_.find(caller);
  return found == nullptr ? 0 : found->size();
}

bool CallForwarder::involvedInCalls(ConnectionId connection) const {
  const CallerChain* made = byCaller_.find(connection);
  const OwnerChain* owned = byOwner_.find(connection);
  return (made != nullptr && !made->empty()) || (owned != nullptr && !owned->empty());
}

bool CallForwarder::ownerIsBusy(ConnectionId owner, size_t frameBytes) const {
  return transport_.queuedBytes(owner) + frameBytes > limits_.busyOwnerQueuedBytes ||
         transport_.userQueuedBytes(owner) + frameBytes > limits_.busyUserQueuedBytes;
}

bool CallForwarder::callerHasRoom(ConnectionId caller, size_t frameBytes) const {
  return transport_.queuedBytes(caller) + frameBytes <= limits_.callerReplyRoomBytes &&
         transport_.userQueuedBytes(caller) + frameBytes <= limits_.userReplyRoomBytes;
}

void CallForwarder::noteBusyOwner(ConnectionId owner, const PeerIdentity& callerIdentity) {
  if (!busyOwners_.insert(owner).second) return;
  log_.warning("refused a call from pid " + std::to_string(callerIdentity.pid) + ", uid " +
               std::to_string(callerIdentity.uid) + ": its service is not reading its calls (" +
               std::to_string(transport_.queuedBytes(owner)) +
               " bytes queued); calls to it are refused until it catches up");
}

void CallForwarder::reply(ConnectionId owner, uint32_t serial, StatusCode status,
                          const uint8_t* parcel, size_t parcelSize, std::vector<uint8_t>* buffer,
                          HeldDescriptors* descriptors) {
  // Read even for a reply that is dropped: the owner's writes are counted.
  ParcelTranslation objects(objects_, owner, parcel, parcelSize);
  const PendingCall* call = findCall(serial);
  if (call == nullptr || call->owner != owner) {
    if (log_.verbose())
      log_.debug("dropped a reply nobody waits for (serial " + std::to_string(serial) + ")");
    return;
  }
  if (parcelSize > kMaxParcelBytes) {
    finish(serial, kMessageTooLarge, nullptr, 0);
  } else if (objects.status() != kOk) {
    finish(serial, objects.status(), nullptr, 0);
  } else if (const StatusCode passing = checkDescriptors(descriptors, objects, call->caller);
             passing != kOk) {
    finish(serial, passing, nullptr, 0);
  } else if (!chargeToReceiver(descriptors, call->caller, Clock::now())) {
    finish(serial, kLimitReached, nullptr, 0);
  } else {
    finish(serial, status, parcel, parcelSize, &objects, buffer, descriptors);
  }
}

void CallForwarder::peerGone(ConnectionId connection) {
  legacyPeers_.erase(connection);
  busyOwners_.erase(connection);
  // Serials first: finishing a call takes it off the chain being read.
  const auto serialsOf = [](const auto& chains, ConnectionId of) {
    std::vector<uint32_t> serials;
    const auto* chain = chains.find(of);
    if (chain == nullptr) return serials;
    for (const PendingCall* call : chain->elements()) serials.push_back(call->serial);
    return serials;
  };
  for (const uint32_t serial : serialsOf(byCaller_, connection)) {
    unchain(*findCall(serial));
    calls_.erase(serial);
  }
  byCaller_.erase(connection);
  for (const uint32_t serial : serialsOf(byOwner_, connection)) {
    finish(serial, kDeadObject, nullptr, 0);
  }
  byOwner_.erase(connection);
}

void CallForwarder::unchain(PendingCall& call) {
  deadlines_.remove(call);
  byOwner_.find(call.owner)->remove(call);
  const auto countDown = [](auto& counts, auto key) {
    const auto entry = counts.find(key);
    if (entry != counts.end() && --entry->second == 0) counts.erase(entry);
  };
  if (call.oneWay) {
    countDown(oneWayByHandle_, call.handle);
    countDown(oneWayByUid_, call.callerUid);
    countDown(oneWayByHandleAndUid_, UserShareKey{call.handle, call.callerUid});
  } else {
    byCaller_.find(call.caller)->remove(call);
    size_t* ofUid = callsByUid_.find(uidKey(call.callerUid));
    if (ofUid != nullptr && --*ofUid == 0) callsByUid_.erase(uidKey(call.callerUid));
  }
  const auto share = shareBytes_.find({call.owner, call.callerUid});
  if (share != shareBytes_.end() && (share->second -= call.frameBytes) == 0)
    shareBytes_.erase(share);
}

void CallForwarder::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.first()->deadline <= now) {
    finish(deadlines_.first()->serial, kTimedOut, nullptr, 0);
  }
  // After a burst, keeping room for a window of pipelined calls.
  calls_.shrinkIfSparse(kCallSlotsKept);
}

std::optional<Clock::time_point> CallForwarder::nextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.first()->deadline;
}

std::unique_ptr<CallForwarder::PendingCall> CallForwarder::takeCallRecord(PendingCall&& made) {
  if (spareCalls_.empty()) return std::make_unique<PendingCall>(std::move(made));
  std::unique_ptr<PendingCall> record = std::move(spareCalls_.back());
  spareCalls_.pop_back();
  *record = std::move(made);
  return record;
}

void CallForwarder::keepCallRecord(std::unique_ptr<PendingCall> call) {
  if (call == nullptr || spareCalls_.size() >= kSpareCallRecords) return;
  call->watched.reset();  // a monitor's copy goes with the call
  spareCalls_.push_back(std::move(call));
}

uint32_t CallForwarder::takeSerial() {
  // A serial still in flight after the counter wrapped is skipped; there are
  // far fewer calls in flight than serials, so this ends quickly.
  while (nextSerial_ == 0 || calls_.find(nextSerial_) != nullptr) ++nextSerial_;
  return nextSerial_++;
}

void CallForwarder::answerCaller(ConnectionId caller, uint32_t callerSerial, StatusCode status,
                                 const uint8_t* parcel, size_t parcelSize,
                                 std::vector<uint8_t>* buffer, HeldDescriptors* descriptors) {
  const bool travels = travelsOn(buffer, parcel, parcelSize);
  const size_t payload = 4 + (travels ? 0 : parcelSize);
  wire::FrameWriter writer(wire::FrameKind::kInvokeReply, callerSerial, payload,
                           transport_.takeFrameBuffer(wire::kFrameHeaderSize + payload));
  writer.descriptorCount(descriptors == nullptr ? 0 : descriptors->size()).i32(status);
  SplitFrame frame;
  if (travels) {
    std::vector<uint8_t> head;
    (void)writer.finishBefore(parcelSize, &head);
    frame = frameAround(*buffer, parcel, std::move(head));
  } else {
    // Bounded: parcelSize is at most kMaxParcelBytes.
    (void)writer.bytes(parcel, parcelSize).finish(&frame.head);
  }
  send(caller, std::move(frame), descriptors);
}

void CallForwarder::refuseCaller(ConnectionId caller, uint32_t callerSerial, StatusCode status) {
  transport_.sendFrame(caller, wire::encodeBoundedFrame(wire::InvokeRefused{status}, callerSerial));
}

void CallForwarder::finish(uint32_t serial, StatusCode status, const uint8_t* parcel,
                           size_t parcelSize, ParcelTranslation* objects,
                           std::vector<uint8_t>* buffer, HeldDescriptors* descriptors) {
  std::unique_ptr<PendingCall>* found = calls_.find(serial);
  if (found == nullptr) return;
  // Kept for the next call however this one ends.
  struct KeptOnReturn {
    CallForwarder& forwarder;
    std::unique_ptr<PendingCall> record;
    ~KeptOnReturn() { forwarder.keepCallRecord(std::move(record)); }
  } owned{*this, std::move(*found)};
  unchain(*owned.record);
  calls_.erase(serial);
  const PendingCall& call = *owned.record;
  if (call.oneWay) {
    // Its caller was answered long ago: the monitors see the service's
    // status, and the reply goes no further.
    if (call.watched) monitors_.copyReply(*call.watched, status, nullptr, 0);
    logCall(call.callerPid, InvokeRequest{call.handle, call.code, call.flags, nullptr, 0}, status);
    return;
  }
  const size_t frameBytes = wire::kFrameHeaderSize + 4 + parcelSize;
  if (parcelSize != 0 && !callerHasRoom(call.caller, frameBytes)) {
    // Queued, it could only get the caller dropped for not reading; answered
    // this way, the caller learns what became of its call and stays.
    throttle_.line(ThrottledEvent::kReplyWithheld, Clock::now(),
                   "withheld a reply of " + std::to_string(parcelSize) + " bytes from pid " +
                       std::to_string(call.callerPid) + ", uid " + std::to_string(call.callerUid) +
                       ": " + std::to_string(transport_.queuedBytes(call.caller)) +
                       " bytes queued for it are still unread, " +
                       std::to_string(transport_.userQueuedBytes(call.caller)) +
                       " held for its user");
    status = kLimitReached;
    parcel = nullptr;
    parcelSize = 0;
    descriptors = nullptr;
  }
  std::vector<uint8_t> neutral;
  std::vector<uint8_t> delivered;
  const bool inPlace = travelsOn(buffer, parcel, parcelSize);
  if (objects != nullptr && objects->hasObjects() && parcelSize != 0) {
    if (call.watched) neutral = objects->neutralCopy(parcel, parcelSize);
    if (!inPlace) delivered.assign(parcel, parcel + parcelSize);
    uint8_t* target = inPlace ? buffer->data() + (parcel - buffer->data()) : delivered.data();
    if (objects->deliver(call.caller, target) == kOk) {
      parcel = target;
    } else {
      // The caller's user has no room for the references: the reply is dropped.
      status = kLimitReached;
      parcel = nullptr;
      parcelSize = 0;
      neutral.clear();
      descriptors = nullptr;
    }
  }
  // The monitors' copy first: the reply may go on in the buffer it came in.
  if (call.watched) {
    const bool showNeutral = !neutral.empty();
    monitors_.copyReply(*call.watched, status, showNeutral ? neutral.data() : parcel,
                        showNeutral ? neutral.size() : parcelSize);
  }
  answerCaller(call.caller, call.callerSerial, status, parcel, parcelSize,
               parcel != nullptr && inPlace ? buffer : nullptr,
               parcel != nullptr ? descriptors : nullptr);
  logCall(call.callerPid, InvokeRequest{call.handle, call.code, call.flags, nullptr, 0}, status);
}

void CallForwarder::logCall(pid_t callerPid, const InvokeRequest& request, StatusCode status) {
  if (!log_.verbose()) return;
  log_.debug("invoke from pid " + std::to_string(callerPid) + ": handle " +
             std::to_string(request.handle) + " code " + std::to_string(request.code) + " flags " +
             std::to_string(request.flags) + " -> " + std::to_string(status) + " (" +
             statusText(status) + ")");
}

}  // namespace quorvel::manager
