#include "service_manager/dispatcher.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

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
constexpr uint32_t kFeatures = wire::kFeatureListHandles | wire::kFeatureRetryableInvoke;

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
      transport_(transport),
      log_(log),
      registry_(limits.maxNamesPerConnection, limits.maxNames),
      calls_(registry_, transport, log, limits.calls) {}

void Dispatcher::peerConnected(ConnectionId connection, const PeerIdentity& identity) {
  peers_[connection].identity = identity;
}

void Dispatcher::bytesReceived(ConnectionId connection, const uint8_t* bytes, size_t count,
                               Clock::time_point now) {
  const auto found = peers_.find(connection);
  if (found == peers_.end() || found->second.dropping) return;
  Peer& peer = found->second;
  const StatusCode fault = peer.reader.consume(bytes, count, [&](const InboundFrame& frame) {
    // A peer dropped for not reading its replies gets no more of them.
    return handleFrame(connection, peer, frame, now) && !transport_.isClosing(connection);
  });
  if (fault == kMessageTooLarge) {
    drop(connection, peer, kMessageTooLarge, "frame larger than the limit");
  } else if (fault != kOk) {
    drop(connection, peer, kMalformedMessage, "malformed frame header");
  }
}

void Dispatcher::peerClosed(ConnectionId connection, CloseCause cause) {
  const auto found = peers_.find(connection);
  if (found == peers_.end()) return;
  const Peer& peer = found->second;
  if (!peer.dropping && cause == CloseCause::kUnexplained && peer.reader.midFrame()) {
    log_.warning("dropped " + describe(peer) + ": disconnected in the middle of a frame");
  }
  for (const std::u16string& name : registry_.removeOwner(connection)) {
    loggedDaemonFull_ = false;
    log_.line("unregistered " + quoteName(name) + " (" + describe(peer) + "): connection closed");
  }
  calls_.peerGone(connection);
  peers_.erase(found);
}

bool Dispatcher::handleFrame(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                             Clock::time_point now) {
  bool wellFormed = false;
  const char* request = "";
  switch (frame.header.kind) {
    case wire::FrameKind::kHello:
      wellFormed = answerHello(connection, frame);
      request = "hello";
      break;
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
      wellFormed = answerRegister(connection, peer, frame);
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

bool Dispatcher::answerHello(ConnectionId connection, const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  uint32_t version = 0;
  if (!reader.u32(&version) || !reader.atEnd()) return false;
  const StatusCode status = version == wire::kProtocolVersion ? kOk : kBadValue;
  wire::FrameWriter reply(wire::FrameKind::kHelloReply, frame.header.serial);
  // Clients that predate the last two fields read only the first two.
  reply.i32(status).u32(callTimeoutMs_).u32(maxCallsPerConnection_).u32(kFeatures);
  transport_.sendFrame(connection, finished(reply));
  return true;
}

bool Dispatcher::answerLookup(ConnectionId connection, Peer& peer, const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  std::u16string name;
  if (!reader.string(&name, kMaxStringUnits) || !reader.atEnd()) return false;
  const bool valid = wire::isValidServiceName(name);
  const uint64_t handle = valid ? registry_.lookup(name) : 0;
  wire::FrameWriter reply(wire::FrameKind::kLookupReply, frame.header.serial);
  reply.i32(valid ? kOk : kBadValue).u64(handle);
  transport_.sendFrame(connection, finished(reply));
  if (log_.verbose()) {
    log_.debug("lookup from pid " + std::to_string(peer.identity.pid) + ": " + quoteName(name) +
               (valid ? " -> handle " + std::to_string(handle) : std::string(" -> bad value")));
  }
  return true;
}

bool Dispatcher::answerList(ConnectionId connection, const Peer& peer, const InboundFrame& frame,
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
  wire::FrameWriter reply(withHandles ? wire::FrameKind::kListHandlesReply
                                      : wire::FrameKind::kListReply,
                          frame.header.serial);
  reply.i32(kOk).u8(more ? 1 : 0).u32(static_cast<uint32_t>(page.size()));
  for (const auto& [name, handle] : page) {
    reply.string(*name);
    if (withHandles) reply.u64(handle);
  }
  transport_.sendFrame(connection, finished(reply));
  if (log_.verbose()) {
    log_.debug("list from pid " + std::to_string(peer.identity.pid) + " after " + quoteName(after) +
               " -> " + std::to_string(page.size()) + " names" + (more ? ", more to come" : ""));
  }
  return true;
}

bool Dispatcher::answerRegister(ConnectionId connection, Peer& peer, const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  uint64_t objectId = 0;
  std::u16string name;
  if (!reader.u64(&objectId) || !reader.string(&name, kMaxStringUnits) || !reader.atEnd()) {
    return false;
  }
  const RegisterOutcome outcome =
      registry_.registerName(name, connection, peer.identity.uid, objectId);
  wire::FrameWriter reply(wire::FrameKind::kRegisterReply, frame.header.serial);
  reply.i32(outcome.status);
  transport_.sendFrame(connection, finished(reply));
  logRegistration(connection, name, peer, outcome);
  return true;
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
  calls_.invoke(connection, peer.identity, frame.header.serial, request, now, refusals);
  return true;
}

bool Dispatcher::passReply(ConnectionId connection, const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  if (!reader.i32(&status)) return false;
  calls_.reply(connection, frame.header.serial, status, reader.rest(), reader.remaining());
  return true;
}

void Dispatcher::logRegistration(ConnectionId connection, const std::u16string& name,
                                 const Peer& peer, const RegisterOutcome& outcome) {
  const std::string subject = quoteName(name);
  switch (outcome.status) {
    case kOk:
      log_.line("registered " + subject + " (" + describe(peer) + ")" +
                (outcome.hadHolder ? ", replacing " + describe(outcome.holder) : std::string()));
      return;
    case kPermissionDenied:
      log_.warning("refused " + subject + " to " + describe(peer) + ": held by " +
                   describe(outcome.holder));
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
  log_.warning("dropped " + describe(peer) + ": " + why);
  if (status != kOk) {
    wire::FrameWriter goodbye(wire::FrameKind::kGoodbye, 0);
    goodbye.i32(status);
    transport_.sendFrame(connection, finished(goodbye));
  }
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
