/*
 * Turns transport events into work on the shared DaemonState: peers are added on connect, their
 * bytes become frames routed to request handlers, and on close their names, objects, calls and
 * monitor link are torn down. Input is handled in turns capped by kFramesPerTurn frames and
 * kReplyBytesPerTurn bytes of replies. Bytes left when a turn stops wait in pendingInput and must
 * go through continueInput before any direct read, so frames keep their order. Each handled
 * request and each close ends with sendObjectNotices. The event loop sleeps until nextDeadline and
 * calls expireDeadlines when it wakes.
 */
#include "service_manager/dispatcher.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "service_manager/requests/request_table.h"

namespace quorvel::manager {

// The policy is replaced whole; names are then reclassified and monitors rechecked against it.
void Dispatcher::setPolicy(AccessPolicy policy) {
  state_.policy = std::move(policy);
  // Each name's class for calls is kept with its object, so a call is
  // checked once per class of the object's names, however many it has.
  state_.registry.classifyNames(
      [this](const std::u16string& name) { return state_.policy.callClassOf(name); });
  // A reload can withdraw a right given earlier, so monitors are checked again.
  if (state_.monitors.any()) dropRefusedMonitors();
}

void Dispatcher::dropRefusedMonitors() {
  for (const ConnectionId connection : state_.monitors.attached()) {
    Peer* peer = state_.peers.find(connection);
    if (peer == nullptr) continue;  // cannot happen: a closed peer is detached
    if (state_.policy.allowsMonitorOf(peer->identity, state_.monitors.namesWatchedBy(connection))) {
      continue;
    }
    // Detached now rather than when the transport closes it, so that no
    // copy of a call follows the goodbye, and its close logs nothing more.
    state_.monitors.detach(connection);
    // The refusal is reported as kPermissionDenied rather than as a malformed message.
    state_.peers.drop(connection, *peer, kPermissionDenied,
                      "the reloaded access policy no longer lets it monitor");
  }
}

// The descriptor charge starts at zero for the peer's uid and grows as descriptors arrive. Both
// timestamps start at now, so admission counts from the accept.
void Dispatcher::peerConnected(ConnectionId connection, const PeerIdentity& identity,
                               Clock::time_point now) {
  Peer& peer = state_.peers.add(connection);
  peer.identity = identity;
  peer.waitingDescriptors = DescriptorCharge(&state_.descriptors, identity.uid, 0);
  peer.acceptedAt = now;
  peer.lastActivity = now;
  state_.admission.admit(connection, peer, now);
}

void Dispatcher::expireDeadlines(Clock::time_point now) {
  // Calls, name holds and per-uid log lines expire before admission deadlines.
  state_.calls.expire(now);
  state_.holds.tick(now, state_.registry);
  state_.peerLines.flush(now);
  // The predicate tells admission whether a peer is in use: it holds names, appears in the object
  // table, is in a call, or is a monitor.
  state_.admission.expire(now, [this](ConnectionId connection, const Peer&) {
    return state_.registry.namesHeldBy(connection) != 0 || state_.objects.involves(connection) ||
           state_.calls.involvedInCalls(connection) || state_.monitors.isMonitor(connection);
  });
}

// Takes the earliest of the four sources. For example, calls due in 5 s, no hold, a flush in 2 s
// and admission in 3 s give 2 s. With none of them set, the result is nullopt.
std::optional<Clock::time_point> Dispatcher::nextDeadline() const {
  std::optional<Clock::time_point> call = state_.calls.nextDeadline();
  for (const std::optional<Clock::time_point> other :
       {state_.holds.nextDeadline(), state_.peerLines.nextFlush()}) {
    if (other) call = call ? std::min(*call, *other) : *other;
  }
  const std::optional<Clock::time_point> connection = state_.admission.nextDeadline();
  if (!call) return connection;
  if (!connection) return call;
  return std::min(*call, *connection);
}

size_t Dispatcher::bufferedInput(ConnectionId connection) const {
  const Peer* peer = state_.peers.find(connection);
  if (peer == nullptr) return 0;
  // Capacity rather than size, so memory reserved for pending input is counted too.
  return peer->reader.heldBytes() + peer->pendingInput.capacity();
}

void Dispatcher::bytesReceived(ConnectionId connection, const uint8_t* bytes, size_t count,
                               Clock::time_point now, std::vector<UniqueFd> descriptors) {
  Peer* peer = state_.peers.find(connection);
  if (peer == nullptr || peer->dropping) return;
  // A false result means the peer was already dropped.
  if (!noteArrival(connection, *peer, count, std::move(descriptors), now)) return;
  if (!peer->pendingInput.empty()) {
    // Behind what is already waiting; the transport should not have read yet.
    peer->pendingInput.insert(peer->pendingInput.end(), bytes, bytes + count);
    return;
  }
  // Nothing waiting, so these bytes start a new turn at once.
  feed(connection, *peer, bytes, count, now);
}

bool Dispatcher::hasPendingInput(ConnectionId connection) const {
  const Peer* peer = state_.peers.find(connection);
  return peer != nullptr && !peer->pendingInput.empty();
}

void Dispatcher::continueInput(ConnectionId connection, Clock::time_point now) {
  Peer* peer = state_.peers.find(connection);
  if (peer == nullptr || peer->pendingInput.empty()) return;
  // Moved out first, because feed may store a fresh remainder in pendingInput.
  const std::vector<uint8_t> pending = std::move(peer->pendingInput);
  peer->pendingInput = {};
  // A peer being dropped loses its waiting bytes unread.
  if (!peer->dropping) feed(connection, *peer, pending.data(), pending.size(), now);
}

// An empty Space means no direct read into the reader for this connection now.
FrameReader::Space Dispatcher::directReadSpace(ConnectionId connection) {
  Peer* peer = state_.peers.find(connection);
  // Pending input comes first: those bytes were sent before the socket's.
  if (peer == nullptr || peer->dropping || !peer->pendingInput.empty()) return {};
  return peer->reader.directSpace();
}

void Dispatcher::directBytesReceived(ConnectionId connection, size_t count, Clock::time_point now,
                                     std::vector<UniqueFd> descriptors) {
  Peer* peer = state_.peers.find(connection);
  if (peer == nullptr || peer->dropping) return;
  // The same arrival bookkeeping as the copying path, so descriptors are charged identically.
  if (!noteArrival(connection, *peer, count, std::move(descriptors), now)) return;
  size_t framesDone = 0;
  // The reply count restarts with every turn.
  state_.turnReplyBytes = 0;
  const StatusCode fault =
      peer->reader.directFilled(count, TurnHandler{*this, connection, *peer, &framesDone, now});
  if (fault != kOk) dropForReaderFault(connection, *peer, fault);
  if (peer->dropping || state_.transport.isClosing(connection)) return;
  // Unlike feed, this path never reports a frame that started during the turn.
  state_.admission.noteActivity(connection, *peer, now, false);
}

// Returns whether the turn goes on. It stops when handling fails, the connection is closing, 64
// frames were taken, or replies reached 64 KiB.
bool Dispatcher::TurnHandler::operator()(InboundFrame& frame) const {
  ++*framesDone;
  // A peer dropped for not reading its replies gets no more of them.
  return dispatcher.handleFrame(connection, peer, frame, now) &&
         !dispatcher.state_.transport.isClosing(connection) && *framesDone < kFramesPerTurn &&
         dispatcher.state_.turnReplyBytes < kReplyBytesPerTurn;
}

void Dispatcher::feed(ConnectionId connection, Peer& peer, const uint8_t* bytes, size_t count,
                      Clock::time_point now) {
  // Read before consume so the activity note can tell whether a partial frame began during this
  // turn.
  const bool wasMidFrame = peer.reader.midFrame();
  size_t framesDone = 0;
  // Lowered by consume when the turn stops before the end of the bytes.
  size_t used = count;
  state_.turnReplyBytes = 0;
  const StatusCode fault = peer.reader.consume(
      bytes, count, TurnHandler{*this, connection, peer, &framesDone, now}, &used);
  if (fault != kOk) dropForReaderFault(connection, peer, fault);
  if (peer.dropping || state_.transport.isClosing(connection)) return;
  // The unread tail is kept in order for continueInput.
  if (used < count) peer.pendingInput.assign(bytes + used, bytes + count);
  // True when the turn ends inside a frame that began in it: no frame was partway before, or at
  // least one completed since.
  state_.admission.noteActivity(connection, peer, now,
                                peer.reader.midFrame() && (!wasMidFrame || framesDone > 0));
}

bool Dispatcher::noteArrival(ConnectionId connection, Peer& peer, size_t count,
                             std::vector<UniqueFd> descriptors, Clock::time_point now) {
  // A running total, which lets the reader tell which frame the descriptors arrived with.
  peer.bytesArrived += count;
  if (descriptors.empty()) return true;
  const uid_t uid = peer.identity.uid;
  // Over quota, the descriptors are logged through the throttle and closed.
  if (!state_.descriptors.charge(uid, descriptors.size())) {
    // Closed at once; the frame they came with still claims their places,
    // and is refused for them.
    state_.throttle.line(ThrottledEvent::kDescriptorQuota, now,
                         "refused " + std::to_string(descriptors.size()) + " descriptors from " +
                             PeerTable::describe(peer) + ": " +
                             state_.descriptors.refusalReason(uid));
    // Reset in place so the vector keeps its length.
    for (UniqueFd& refused : descriptors) refused.reset();
  } else {
    // Accepted descriptors wait on the peer's charge until a frame claims them.
    peer.waitingDescriptors.grow(descriptors.size());
  }
  // A false result means they do not fit the frames, and the peer is dropped as malformed.
  if (!peer.reader.descriptorsArrived(std::move(descriptors), peer.bytesArrived)) {
    dropForReaderFault(connection, peer, kMalformedMessage);
    return false;
  }
  return true;
}

// Maps a reader fault to a drop reason. kMessageTooLarge stays as it is; any other fault becomes
// kMalformedMessage, naming descriptors when they are what mismatched.
void Dispatcher::dropForReaderFault(ConnectionId connection, Peer& peer, StatusCode fault) {
  if (fault == kMessageTooLarge) {
    state_.peers.drop(connection, peer, kMessageTooLarge, "frame larger than the limit");
  } else if (peer.reader.descriptorsMismatched()) {
    state_.peers.drop(connection, peer, kMalformedMessage,
                      "descriptors that do not match its frames");
  } else {
    state_.peers.drop(connection, peer, kMalformedMessage, "malformed frame header");
  }
}

void Dispatcher::peerClosed(ConnectionId connection, CloseCause cause) {
  const Peer* peer = state_.peers.find(connection);
  if (peer == nullptr) return;
  // The warning is given only for an unexplained close of a peer not already being dropped, while
  // it was partway through a frame.
  if (!peer->dropping && cause == CloseCause::kUnexplained && peer->reader.midFrame()) {
    state_.log.warning("dropped " + PeerTable::describe(*peer) +
                       ": disconnected in the middle of a frame");
  }
  // Admission forgets the peer first, so no deadline of a closed connection fires.
  state_.admission.forget(connection, *peer);
  // Before its names go: holders linked to its objects learn that the owner
  // is gone, not that the objects were dropped.
  state_.objects.connectionClosed(connection);
  for (const std::u16string& name : state_.registry.removeOwner(connection)) {
    // No time is passed to peerClosed, so the clock is read here.
    state_.nameUnregistered(name, *peer, "connection closed", Clock::now());
  }
  // Calls involving the peer are dealt with after its objects and names are gone.
  state_.calls.peerGone(connection);
  if (state_.monitors.isMonitor(connection)) {
    state_.monitors.detach(connection);
    state_.log.line("monitor detached (" + PeerTable::describe(*peer) + ")");
  }
  // Erased after every step that reads *peer, which lives in the table.
  state_.peers.erase(connection);
  // Notices queued by the steps above are sent once, at the end.
  state_.sendObjectNotices();
}

bool Dispatcher::handleFrame(ConnectionId connection, Peer& peer, InboundFrame& frame,
                             Clock::time_point now) {
  // routeFor gives null for a kind the daemon does not accept from peers.
  const RequestRoute* route = routeFor(frame.header.kind);
  const auto kind = [&] { return std::to_string(static_cast<unsigned>(frame.header.kind)); };
  // Unless its route is marked anytime, a frame is refused before the hello or while the peer
  // monitors; an unknown kind meets this check first.
  if (route == nullptr || !route->anytime) {
    const char* refused = !peer.greeted                           ? " before its hello"
                          : state_.monitors.isMonitor(connection) ? " while monitoring"
                                                                  : nullptr;
    if (refused != nullptr) {
      state_.peers.drop(connection, peer, kMalformedMessage, "sent frame kind " + kind() + refused);
      return false;
    }
  }
  if (route == nullptr) {
    // Replies and kTransaction only ever travel from the daemon to its peers.
    state_.peers.drop(connection, peer, kMalformedMessage, "unexpected frame kind " + kind());
    return false;
  }
  if (!frame.descriptors.empty()) {
    // Only calls and replies carry descriptors, and only from a peer whose
    // library passes them; the reader bound them to this frame already.
    const auto& held = frame.descriptors.descriptors;
    // Only valid descriptors are split off the waiting charge; those refused by the quota were
    // reset and cost nothing.
    frame.descriptors.charge = peer.waitingDescriptors.split(static_cast<size_t>(
        std::count_if(held.begin(), held.end(), [](const UniqueFd& fd) { return fd.valid(); })));
    const bool carriesParcel = frame.header.kind == wire::FrameKind::kInvoke ||
                               frame.header.kind == wire::FrameKind::kInvokeRetryable ||
                               frame.header.kind == wire::FrameKind::kTransactionReply;
    // Descriptors are accepted only on invoke or transaction-reply frames, from a peer greeting at
    // kObjectsVersion or above.
    if (!carriesParcel || peer.version < wire::kObjectsVersion) {
      state_.peers.drop(connection, peer, kMalformedMessage,
                        "sent descriptors with frame kind " + kind());
      return false;
    }
  }
  const RequestResult result = route->handler(state_, Request{connection, peer, frame, now});
  // Sent whatever the outcome, so a malformed request still delivers the notices it caused.
  state_.sendObjectNotices();
  switch (result) {
    case RequestResult::kAnswered:
      return true;
    case RequestResult::kMalformed:
      state_.peers.drop(connection, peer, kMalformedMessage,
                        std::string("malformed ") + route->what);
      return false;
    case RequestResult::kPeerDropped:
      return false;
  }
  // Reached only for an outcome outside the three listed.
  return false;
}

}  // namespace quorvel::manager
