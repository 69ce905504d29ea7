#include "service_manager/dispatcher.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "service_manager/name_takeover.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// Strings are read up to what a frame can hold, so that a name that is too
// long gets kBadValue instead of costing the peer its connection.
constexpr size_t kMaxStringUnits = wire::kMaxFramePayload / 2;
// kListReply: status, more, count; then each name is its count and units
// (and, in a kListHandlesReply, its handle).
constexpr size_t kListReplyFixedBytes = 4 + 1 + 4;
constexpr size_t kHandleBytes = 8;
// What this manager understands beyond the first protocol's frames.
constexpr uint32_t kFeatures = wire::kFeatureListHandles | wire::kFeatureRetryableInvoke |
                               wire::kFeatureReplaceName | wire::kFeatureMonitor;

// A connection this young still waiting for its hello is likely just slow to
// be read, not hoarding: when the hello cap is reached, it is not the one
// dropped to make room.
constexpr std::chrono::milliseconds kHelloGrace{100};
// How long a connection whose hello deadline passed while its bytes waited
// unread is given for the daemon to read them.
constexpr std::chrono::milliseconds kLateHelloGrace{100};

std::string milliseconds(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

std::vector<uint8_t> finished(wire::FrameWriter& writer) {
  std::vector<uint8_t> frame;
  (void)writer.finish(&frame);  // every reply built here is sized to fit
  return frame;
}

}  // namespace

Dispatcher::Dispatcher(const DispatcherLimits& limits, PeerTransport& transport, DaemonLog& log)
    : callTimeoutMs_(static_cast<uint32_t>(limits.calls.callTimeout.count())),
      maxCallsPerConnection_(
          static_cast<uint32_t>(std::min<size_t>(limits.calls.maxPendingPerCaller, UINT32_MAX))),
      deadlineLimits_(limits.deadlines),
      transport_(transport),
      log_(log),
      throttle_(log),
      peerLines_(log),
      registry_(NameLimits{limits.maxNamesPerConnection, limits.maxNamesPerUid, limits.maxNames}),
      holds_(log),
      monitors_(registry_, transport, limits.monitors),
      calls_(registry_, transport, log, throttle_, monitors_, limits.calls) {}

void Dispatcher::setPolicy(AccessPolicy policy) {
  policy_ = std::move(policy);
  // Each name's class for calls is kept with its object, so a call is
  // checked once per class of the object's names, however many it has.
  registry_.classifyNames([this](const std::u16string& name) { return policy_.callClassOf(name); });
  if (monitors_.any()) dropRefusedMonitors();
}

void Dispatcher::dropRefusedMonitors() {
  for (const ConnectionId connection : monitors_.attached()) {
    const auto found = peers_.find(connection);
    if (found == peers_.end()) continue;  // cannot happen: a closed peer is detached
    if (policy_.allowsMonitorOf(found->second.identity, monitors_.namesWatchedBy(connection))) {
      continue;
    }
    // Detached now rather than when the transport closes it, so that no
    // copy of a call follows the goodbye, and its close logs nothing more.
    monitors_.detach(connection);
    drop(connection, found->second, kPermissionDenied,
         "the reloaded access policy no longer lets it monitor");
  }
}

void Dispatcher::peerConnected(ConnectionId connection, const PeerIdentity& identity,
                               Clock::time_point now) {
  Peer& peer = peers_[connection];
  peer.identity = identity;
  peer.acceptedAt = now;
  peer.lastActivity = now;
  if (!admitToHello(connection, peer, now)) return;
  scheduleDeadline(connection, peer, deadlineOf(peer));
}

bool Dispatcher::admitToHello(ConnectionId connection, Peer& peer, Clock::time_point now) {
  if (inHello_ >= deadlineLimits_.maxInHello) {
    // The user holding the most connections in their hello makes room, so
    // one user's flood of connections cannot keep another's out.
    const auto busiest = std::max_element(
        inHelloByUid_.begin(), inHelloByUid_.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    const ConnectionId oldest = *busiest->second.begin();
    const auto found = peers_.find(oldest);
    if (found == peers_.end()) return false;  // cannot happen: closed peers leave the set
    Peer& waiting = found->second;
    if (busiest->first == peer.identity.uid && peer.identity.uid != 0 &&
        now - waiting.acceptedAt < kHelloGrace) {
      dropThrottled(
          connection, peer, kLimitReached, ThrottledEvent::kHelloCap, now,
          "too many connections waiting for their hello (" + std::to_string(inHello_) + ")");
      return false;
    }
    leaveHello(oldest, waiting.identity.uid);
    dropThrottled(oldest, waiting, kLimitReached, ThrottledEvent::kHelloCap, now,
                  "made room for a newer connection: too many waiting for their hello");
  }
  inHelloByUid_[peer.identity.uid].insert(connection);
  ++inHello_;
  return true;
}

void Dispatcher::leaveHello(ConnectionId connection, uid_t uid) {
  const auto found = inHelloByUid_.find(uid);
  if (found == inHelloByUid_.end() || found->second.erase(connection) == 0) return;
  --inHello_;
  if (found->second.empty()) inHelloByUid_.erase(found);
}

Clock::time_point Dispatcher::deadlineOf(const Peer& peer) const {
  if (!peer.greeted) return peer.acceptedAt + deadlineLimits_.hello;
  if (peer.reader.midFrame()) return peer.frameStartedAt + deadlineLimits_.frame;
  return peer.lastActivity + deadlineLimits_.idle;
}

void Dispatcher::scheduleDeadline(ConnectionId connection, Peer& peer, Clock::time_point at) {
  deadlines_.schedule(connection, peer.scheduled, at);
  peer.scheduled = at;
}

void Dispatcher::expireDeadlines(Clock::time_point now) {
  calls_.expire(now);
  holds_.tick(now, registry_);
  peerLines_.flush(now);
  // Each connection is taken once: a rescheduled one lies in the future.
  while (const std::optional<ConnectionId> due = deadlines_.takeDue(now)) {
    const auto found = peers_.find(*due);
    if (found == peers_.end()) continue;
    found->second.scheduled.reset();
    checkDeadline(*due, found->second, now);
  }
}

void Dispatcher::checkDeadline(ConnectionId connection, Peer& peer, Clock::time_point now) {
  if (peer.dropping) return;
  const Clock::time_point due = deadlineOf(peer);
  if (due > now) {
    scheduleDeadline(connection, peer, due);
  } else if (!peer.greeted && !peer.helloGraceUsed && transport_.hasUnreadInput(connection)) {
    // Its hello may have come in time and waited for the daemon: it gets
    // one short grace to be read instead of being dropped for the delay.
    peer.helloGraceUsed = true;
    scheduleDeadline(connection, peer, now + kLateHelloGrace);
  } else if (!peer.greeted) {
    dropThrottled(connection, peer, kTimedOut, ThrottledEvent::kHelloDeadline, now,
                  "no hello within " + milliseconds(deadlineLimits_.hello));
  } else if (peer.reader.midFrame()) {
    dropThrottled(connection, peer, kTimedOut, ThrottledEvent::kFrameDeadline, now,
                  "frame still incomplete after " + milliseconds(deadlineLimits_.frame));
  } else if (peer.heldHandles || registry_.namesHeldBy(connection) != 0 ||
             calls_.involvedInCalls(connection) || monitors_.isMonitor(connection)) {
    // Busy, not idle: looked at again one idle period from now.
    scheduleDeadline(connection, peer, now + deadlineLimits_.idle);
  } else {
    dropThrottled(
        connection, peer, kTimedOut, ThrottledEvent::kIdleTimeout, now,
        "idle for " + milliseconds(deadlineLimits_.idle) + " without names, handles or calls");
  }
}

std::optional<Clock::time_point> Dispatcher::nextDeadline() const {
  std::optional<Clock::time_point> call = calls_.nextDeadline();
  for (const std::optional<Clock::time_point> other :
       {holds_.nextDeadline(), peerLines_.nextFlush()}) {
    if (other) call = call ? std::min(*call, *other) : *other;
  }
  const std::optional<Clock::time_point> connection = deadlines_.next();
  if (!call) return connection;
  if (!connection) return call;
  return std::min(*call, *connection);
}

size_t Dispatcher::bufferedInput(ConnectionId connection) const {
  const auto found = peers_.find(connection);
  if (found == peers_.end()) return 0;
  return found->second.reader.heldBytes() + found->second.pendingInput.capacity();
}

void Dispatcher::bytesReceived(ConnectionId connection, const uint8_t* bytes, size_t count,
                               Clock::time_point now) {
  const auto found = peers_.find(connection);
  if (found == peers_.end() || found->second.dropping) return;
  Peer& peer = found->second;
  if (!peer.pendingInput.empty()) {
    // Behind what is already waiting; the transport should not have read yet.
    peer.pendingInput.insert(peer.pendingInput.end(), bytes, bytes + count);
    return;
  }
  feed(connection, peer, bytes, count, now);
}

bool Dispatcher::hasPendingInput(ConnectionId connection) const {
  const auto found = peers_.find(connection);
  return found != peers_.end() && !found->second.pendingInput.empty();
}

void Dispatcher::continueInput(ConnectionId connection, Clock::time_point now) {
  const auto found = peers_.find(connection);
  if (found == peers_.end() || found->second.pendingInput.empty()) return;
  Peer& peer = found->second;
  const std::vector<uint8_t> pending = std::move(peer.pendingInput);
  peer.pendingInput = {};
  if (!peer.dropping) feed(connection, peer, pending.data(), pending.size(), now);
}

void Dispatcher::feed(ConnectionId connection, Peer& peer, const uint8_t* bytes, size_t count,
                      Clock::time_point now) {
  const bool wasMidFrame = peer.reader.midFrame();
  size_t framesDone = 0;
  size_t used = count;
  turnReplyBytes_ = 0;
  const StatusCode fault = peer.reader.consume(
      bytes, count,
      [&](const InboundFrame& frame) {
        ++framesDone;
        // A peer dropped for not reading its replies gets no more of them.
        return handleFrame(connection, peer, frame, now) && !transport_.isClosing(connection) &&
               framesDone < kFramesPerTurn && turnReplyBytes_ < kReplyBytesPerTurn;
      },
      &used);
  if (fault == kMessageTooLarge) {
    drop(connection, peer, kMessageTooLarge, "frame larger than the limit");
  } else if (fault != kOk) {
    drop(connection, peer, kMalformedMessage, "malformed frame header");
  }
  if (peer.dropping || transport_.isClosing(connection)) return;
  if (used < count) peer.pendingInput.assign(bytes + used, bytes + count);
  peer.lastActivity = now;
  if (peer.reader.midFrame() && (!wasMidFrame || framesDone > 0)) peer.frameStartedAt = now;
  // Only ever brought forward here; a deadline that came too early is
  // checked against the truth and moved on when it comes.
  const Clock::time_point due = deadlineOf(peer);
  if (!peer.scheduled || due < *peer.scheduled) scheduleDeadline(connection, peer, due);
}

void Dispatcher::sendReply(ConnectionId connection, std::vector<uint8_t> frame) {
  turnReplyBytes_ += frame.size();
  transport_.sendFrame(connection, std::move(frame));
}

void Dispatcher::peerClosed(ConnectionId connection, CloseCause cause) {
  const auto found = peers_.find(connection);
  if (found == peers_.end()) return;
  const Peer& peer = found->second;
  if (!peer.dropping && cause == CloseCause::kUnexplained && peer.reader.midFrame()) {
    log_.warning("dropped " + describe(peer) + ": disconnected in the middle of a frame");
  }
  if (peer.scheduled) deadlines_.cancel(connection, *peer.scheduled);
  leaveHello(connection, peer.identity.uid);
  for (const std::u16string& name : registry_.removeOwner(connection)) {
    loggedDaemonFull_ = false;
    holds_.unregistered();
    peerLines_.line(PeerLineKind::kUnregistered, peer.identity.uid, Clock::now(), [&] {
      return "unregistered " + quoteName(name) + " (" + describe(peer) + "): connection closed";
    });
  }
  calls_.peerGone(connection);
  if (monitors_.isMonitor(connection)) {
    monitors_.detach(connection);
    log_.line("monitor detached (" + describe(peer) + ")");
  }
  peers_.erase(found);
}

bool Dispatcher::handleFrame(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                             Clock::time_point now) {
  if (frame.header.kind == wire::FrameKind::kHello) return answerHello(connection, peer, frame);
  if (!peer.greeted && frame.header.kind != wire::FrameKind::kGoodbye) {
    drop(connection, peer, kMalformedMessage,
         "sent frame kind " + std::to_string(static_cast<unsigned>(frame.header.kind)) +
             " before its hello");
    return false;
  }
  if (monitors_.isMonitor(connection) && frame.header.kind != wire::FrameKind::kGoodbye) {
    drop(connection, peer, kMalformedMessage,
         "sent frame kind " + std::to_string(static_cast<unsigned>(frame.header.kind)) +
             " while monitoring");
    return false;
  }
  bool wellFormed = false;
  const char* request = "";
  switch (frame.header.kind) {
    case wire::FrameKind::kLookup:
      wellFormed = answerLookup(connection, peer, frame);
      request = "lookup";
      break;
    case wire::FrameKind::kList:
    case wire::FrameKind::kListHandles:
      wellFormed =
          answerList(connection, peer, frame, frame.header.kind == wire::FrameKind::kListHandles);
      request = "list request";
      break;
    case wire::FrameKind::kRegister:
    case wire::FrameKind::kRegisterReplacing:
      wellFormed = answerRegister(connection, peer, frame, now);
      request = "registration";
      break;
    case wire::FrameKind::kInvoke:
    case wire::FrameKind::kInvokeRetryable:
      wellFormed = forwardInvoke(connection, peer, frame, now,
                                 frame.header.kind == wire::FrameKind::kInvokeRetryable
                                     ? RefusalStyle::kRetryable
                                     : RefusalStyle::kFinal);
      request = "invoke";
      break;
    case wire::FrameKind::kTransactionReply:
      wellFormed = passReply(connection, frame);
      request = "transaction reply";
      break;
    case wire::FrameKind::kMonitor:
      wellFormed = answerMonitor(connection, peer, frame, now);
      request = "monitor request";
      break;
    case wire::FrameKind::kGoodbye:
      drop(connection, peer, kOk, "said goodbye");
      return false;
    default:
      // Replies and kTransaction only ever travel from the daemon to its peers.
      drop(connection, peer, kMalformedMessage,
           "unexpected frame kind " + std::to_string(static_cast<unsigned>(frame.header.kind)));
      return false;
  }
  if (!wellFormed) drop(connection, peer, kMalformedMessage, std::string("malformed ") + request);
  return wellFormed;
}

bool Dispatcher::answerHello(ConnectionId connection, Peer& peer, const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  uint32_t version = 0;
  if (!reader.u32(&version) || !reader.atEnd()) {
    drop(connection, peer, kMalformedMessage, "malformed hello");
    return false;
  }
  const StatusCode status =
      version >= wire::kLegacyProtocolVersion && version <= wire::kProtocolVersion ? kOk
                                                                                   : kBadValue;
  wire::FrameWriter reply(wire::FrameKind::kHelloReply, frame.header.serial);
  // Clients that predate the last two fields read only the first two.
  reply.i32(status).u32(callTimeoutMs_).u32(maxCallsPerConnection_).u32(kFeatures);
  sendReply(connection, finished(reply));
  if (status != kOk) {
    drop(connection, peer, status, "hello with protocol version " + std::to_string(version));
    return false;
  }
  calls_.notePeerVersion(connection, version);
  peer.version = version;
  if (!peer.greeted) {
    peer.greeted = true;
    leaveHello(connection, peer.identity.uid);
  }
  return true;
}

bool Dispatcher::answerLookup(ConnectionId connection, Peer& peer, const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  std::u16string name;
  if (!reader.string(&name, kMaxStringUnits) || !reader.atEnd()) return false;
  const bool valid = wire::isValidServiceName(name);
  const uint64_t handle = valid ? registry_.lookup(name) : 0;
  if (handle != 0) peer.heldHandles = true;
  wire::FrameWriter reply(wire::FrameKind::kLookupReply, frame.header.serial);
  reply.i32(valid ? kOk : kBadValue).u64(handle);
  sendReply(connection, finished(reply));
  if (log_.verbose()) {
    log_.debug("lookup from pid " + std::to_string(peer.identity.pid) + ": " + quoteName(name) +
               (valid ? " -> handle " + std::to_string(handle) : std::string(" -> bad value")));
  }
  return true;
}

bool Dispatcher::answerList(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                            bool withHandles) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  std::u16string after;
  if (!reader.string(&after, kMaxStringUnits) || !reader.atEnd()) return false;
  std::vector<std::pair<const std::u16string*, uint64_t>> page;
  size_t pageBytes = kListReplyFixedBytes;
  bool more = false;
  registry_.visitRegistrationsAfter(after, [&](const std::u16string& name, uint64_t handle) {
    const size_t entryBytes = 4 + 2 * name.size() + (withHandles ? kHandleBytes : 0);
    if (pageBytes + entryBytes > kMaxListPageBytes) {
      more = true;
      return false;
    }
    pageBytes += entryBytes;
    page.emplace_back(&name, handle);
    return true;
  });
  wire::FrameWriter reply(
      withHandles ? wire::FrameKind::kListHandlesReply : wire::FrameKind::kListReply,
      frame.header.serial);
  reply.i32(kOk).u8(more ? 1 : 0).u32(static_cast<uint32_t>(page.size()));
  for (const auto& [name, handle] : page) {
    reply.string(*name);
    if (withHandles) reply.u64(handle);
  }
  if (withHandles && !page.empty()) peer.heldHandles = true;
  sendReply(connection, finished(reply));
  if (log_.verbose()) {
    log_.debug("list from pid " + std::to_string(peer.identity.pid) + " after " + quoteName(after) +
               " -> " + std::to_string(page.size()) + " names" + (more ? ", more to come" : ""));
  }
  return true;
}

bool Dispatcher::answerRegister(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                                Clock::time_point now) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  uint64_t objectId = 0;
  std::u16string name;
  if (!reader.u64(&objectId) || !reader.string(&name, kMaxStringUnits) || !reader.atEnd()) {
    return false;
  }
  // An invalid name is left to the registry, which answers it kBadValue.
  if (!policy_.allowsRegister(peer.identity, name) && wire::isValidServiceName(name)) {
    refuseRegistration(connection, peer, frame.header.serial, name, now);
    return true;
  }
  if (const std::optional<uid_t> owner = holds_.heldFor(name, peer.identity.uid, now)) {
    refuseHeldName(connection, peer, frame.header.serial, name, *owner, now);
    return true;
  }
  Replacement replacement = Replacement::kNotAsked;
  if (frame.header.kind == wire::FrameKind::kRegisterReplacing) {
    const std::optional<uid_t> holderUid = registry_.holderUid(name);
    replacement = holderUid ? replacementFor(policy_, peer.identity, name, *holderUid)
                            : Replacement::kForbidden;  // nobody to replace
  }
  const RegisterOutcome outcome =
      registry_.registerName(name, connection, peer.identity.uid, objectId, replacement);
  wire::FrameWriter reply(wire::FrameKind::kRegisterReply, frame.header.serial);
  reply.i32(outcome.status);
  sendReply(connection, finished(reply));
  logRegistration(connection, name, peer, outcome, replacement, now);
  if (outcome.status == kOk) holds_.registered(name);
  if (outcome.status == kOk && outcome.hadHolder) tellNameLost(outcome.holder, name);
  return true;
}

void Dispatcher::tellNameLost(ConnectionId holder, const std::u16string& name) {
  const auto found = peers_.find(holder);
  if (found == peers_.end() || found->second.version < wire::kNameLostVersion) return;
  wire::FrameWriter lost(wire::FrameKind::kNameLost, 0);
  lost.string(name).i32(kPermissionDenied);
  transport_.sendFrame(holder, finished(lost));
}

bool Dispatcher::forwardInvoke(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                               Clock::time_point now, RefusalStyle refusals) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  InvokeRequest request;
  if (!reader.u64(&request.handle) || !reader.u32(&request.code) || !reader.u32(&request.flags)) {
    return false;
  }
  request.parcel = reader.rest();
  request.parcelSize = reader.remaining();
  // An interface query without a request (what `tolvane list` and `call`
  // send) only reads the token a listing shows, so anyone may make it; one
  // carrying a parcel hands the caller's bytes to the service's own code,
  // so it is checked like any call.
  const bool bareInterfaceQuery = request.code == kQueryInterfaceCode && request.parcelSize == 0;
  if (!policy_.isOpen() && !bareInterfaceQuery) {
    // An unknown handle is left to the forwarder, which answers it kDeadObject.
    const NameClassCounts* classes = registry_.classesOfHandle(request.handle);
    if (classes != nullptr && !policy_.allowsCallToClasses(peer.identity, *classes, request.code)) {
      if (monitors_.any()) {
        monitors_.copyRefusedCall(peer.identity, request.handle, request.code, request.flags,
                                  request.parcel, request.parcelSize, kPermissionDenied);
      }
      refuseCall(connection, peer, frame.header.serial, *registry_.namesOfHandle(request.handle),
                 request.code, now);
      return true;
    }
  }
  calls_.invoke(connection, peer.identity, frame.header.serial, request, now, refusals);
  return true;
}

void Dispatcher::refuseRegistration(ConnectionId connection, const Peer& peer, uint32_t serial,
                                    const std::u16string& name, Clock::time_point now) {
  wire::FrameWriter reply(wire::FrameKind::kRegisterReply, serial);
  reply.i32(kPermissionDenied);
  sendReply(connection, finished(reply));
  const std::optional<uid_t> owner = policy_.reservedFor(name);
  throttle_.line(ThrottledEvent::kPolicyDeniedRegister, now,
                 "access policy denied register " + quoteName(name) + " to " + describe(peer) +
                     (owner ? ": reserved for uid " + std::to_string(*owner) : std::string()));
}

void Dispatcher::refuseHeldName(ConnectionId connection, const Peer& peer, uint32_t serial,
                                const std::u16string& name, uid_t owner, Clock::time_point now) {
  wire::FrameWriter reply(wire::FrameKind::kRegisterReply, serial);
  reply.i32(kPermissionDenied);
  sendReply(connection, finished(reply));
  throttle_.line(ThrottledEvent::kNameHeld, now,
                 "refused " + quoteName(name) + " to " + describe(peer) + ": held for uid " +
                     std::to_string(owner) + ", its owner before the restart, for " +
                     std::to_string(holds_.remaining(now).count()) + " ms more");
}

void Dispatcher::refuseCall(ConnectionId connection, const Peer& peer, uint32_t serial,
                            const ObjectNames& names, uint32_t code, Clock::time_point now) {
  // The same answer for a retryable call: a denial does not lift by waiting.
  wire::FrameWriter reply(wire::FrameKind::kInvokeReply, serial);
  reply.i32(kPermissionDenied);
  sendReply(connection, finished(reply));
  std::string target = names.empty() ? std::string("an object") : quoteName(*names.begin());
  if (names.size() > 1) target += " (or " + std::to_string(names.size() - 1) + " other names)";
  throttle_.line(ThrottledEvent::kPolicyDeniedCall, now,
                 "access policy denied call " + target + " code " + std::to_string(code) + " to " +
                     describe(peer));
}

bool Dispatcher::passReply(ConnectionId connection, const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  if (!reader.i32(&status)) return false;
  calls_.reply(connection, frame.header.serial, status, reader.rest(), reader.remaining());
  return true;
}

bool Dispatcher::answerMonitor(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                               Clock::time_point now) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  uint32_t count = 0;
  if (!reader.u32(&count)) return false;
  std::vector<std::u16string> names;
  // Each name takes at least its count: a count beyond the bytes is malformed
  // before anything is reserved for it.
  if (count > reader.remaining() / 4) return false;
  if (count > monitors_.maxNamesPerMonitor()) {
    // Refused before the names are read: a request this cheap to send must
    // not cost a string, a policy check and a log line per name.
    wire::FrameWriter reply(wire::FrameKind::kMonitorReply, frame.header.serial);
    reply.i32(kBadValue);
    sendReply(connection, finished(reply));
    throttle_.line(ThrottledEvent::kMonitorRefused, now,
                   "refused a monitor of " + std::to_string(count) + " names to " + describe(peer) +
                       ": " + statusText(kBadValue));
    return true;
  }
  names.resize(count);
  for (std::u16string& name : names) {
    if (!reader.string(&name, kMaxStringUnits)) return false;
  }
  if (!reader.atEnd()) return false;
  const bool allowed = policy_.allowsMonitorOf(peer.identity, names);
  // A monitor only receives, so a connection that serves names or has calls
  // of its own cannot become one.
  const bool busy = registry_.namesHeldBy(connection) != 0 || calls_.involvedInCalls(connection);
  const StatusCode status = !allowed ? kPermissionDenied
                            : busy   ? kBadValue
                                     : monitors_.attach(connection, peer.identity.uid, names);
  wire::FrameWriter reply(wire::FrameKind::kMonitorReply, frame.header.serial);
  reply.i32(status);
  sendReply(connection, finished(reply));
  std::string watched = "every call";
  if (!names.empty()) {
    watched = "the calls to";
    for (const std::u16string& name : names) watched += " " + quoteName(name);
  }
  if (status == kOk) {
    // The daemon bounds a monitor's queue itself; its user's quota must not
    // count it, or copies could get the user's other connections dropped.
    transport_.setOutputUncounted(connection);
    log_.line("monitor attached (" + describe(peer) + "): " + watched);
  } else {
    throttle_.line(
        ThrottledEvent::kMonitorRefused, now,
        "refused a monitor of " + watched + " to " + describe(peer) + ": " + statusText(status));
  }
  return true;
}

void Dispatcher::logRegistration(ConnectionId connection, const std::u16string& name,
                                 const Peer& peer, const RegisterOutcome& outcome,
                                 Replacement replacement, Clock::time_point now) {
  const std::string subject = quoteName(name);
  switch (outcome.status) {
    case kOk:
      peerLines_.line(
          outcome.hadHolder ? PeerLineKind::kReplaced : PeerLineKind::kRegistered,
          peer.identity.uid, now, [&] {
            return "registered " + subject + " (" + describe(peer) + ")" +
                   (outcome.hadHolder ? ", replacing " + describe(outcome.holder) : std::string());
          });
      return;
    case kPermissionDenied:
      // Throttled: a peer may try to take a name as often as it likes.
      throttle_.line(
          ThrottledEvent::kNameHeld, now,
          "refused " + subject + " to " + describe(peer) + ": held by " + describe(outcome.holder) +
              (replacement == Replacement::kForbidden ? ", which it may not replace" : ""));
      return;
    case kLimitReached:
      if (outcome.daemonFull) {
        // Once until names are freed again: a peer retrying must not flood the log.
        if (loggedDaemonFull_ && !log_.verbose()) return;
        loggedDaemonFull_ = true;
        log_.warning("refused " + subject + " to " + describe(peer) +
                     ": daemon-wide name limit reached (" + std::to_string(registry_.nameCount()) +
                     " names registered)");
        return;
      }
      if (outcome.userFull) {
        throttle_.line(ThrottledEvent::kNameQuota, now,
                       "refused " + subject + " to " + describe(peer) +
                           ": its user's name limit reached (" +
                           std::to_string(registry_.namesOfUid(peer.identity.uid)) + " names)");
        return;
      }
      log_.warning("refused " + subject + " to " + describe(peer) + ": name limit reached (" +
                   std::to_string(registry_.namesHeldBy(connection)) + " names on its connection)");
      return;
    default:
      if (log_.verbose())
        log_.debug("refused " + subject + " to " + describe(peer) + ": bad value");
      return;
  }
}

void Dispatcher::drop(ConnectionId connection, Peer& peer, StatusCode status,
                      const std::string& why) {
  peer.dropping = true;
  peerLines_.line(PeerLineKind::kDropped, peer.identity.uid, Clock::now(),
                  [&] { return "dropped " + describe(peer) + ": " + why; });
  if (status != kOk) {
    wire::FrameWriter goodbye(wire::FrameKind::kGoodbye, 0);
    goodbye.i32(status);
    transport_.sendFrame(connection, finished(goodbye));
  }
  transport_.closePeer(connection);
}

void Dispatcher::dropThrottled(ConnectionId connection, Peer& peer, StatusCode status,
                               ThrottledEvent event, Clock::time_point now,
                               const std::string& why) {
  peer.dropping = true;
  throttle_.line(event, now, "dropped " + describe(peer) + ": " + why);
  wire::FrameWriter goodbye(wire::FrameKind::kGoodbye, 0);
  goodbye.i32(status);
  transport_.sendFrame(connection, finished(goodbye));
  transport_.closePeer(connection);
}

std::string Dispatcher::describe(const Peer& peer) const {
  return "pid " + std::to_string(peer.identity.pid) + ", uid " + std::to_string(peer.identity.uid);
}

std::string Dispatcher::describe(ConnectionId connection) const {
  const auto found = peers_.find(connection);
  return found == peers_.end() ? std::string("a closed connection") : describe(found->second);
}

}  // namespace quorvel::manager
