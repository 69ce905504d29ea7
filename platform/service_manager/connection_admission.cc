#include "service_manager/connection_admission.h"

#include <algorithm>
#include <string>

namespace quorvel::manager {
namespace {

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

}  // namespace

bool ConnectionAdmission::admit(ConnectionId connection, Peer& peer, Clock::time_point now) {
  if (inHello_ >= limits_.maxInHello) {
    // The user holding the most connections in their hello makes room, so
    // one user's flood of connections cannot keep another's out.
    const auto busiest = std::max_element(
        inHelloByUid_.begin(), inHelloByUid_.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    const ConnectionId oldest = *busiest->second.begin();
    Peer* waiting = peers_.find(oldest);
    if (waiting == nullptr) return false;  // cannot happen: closed peers leave the set
    if (busiest->first == peer.identity.uid && peer.identity.uid != 0 &&
        now - waiting->acceptedAt < kHelloGrace) {
      peers_.dropThrottled(
          connection, peer, kLimitReached, ThrottledEvent::kHelloCap, now,
          "too many connections waiting for their hello (" + std::to_string(inHello_) + ")");
      return false;
    }
    leaveHello(oldest, waiting->identity.uid);
    peers_.dropThrottled(oldest, *waiting, kLimitReached, ThrottledEvent::kHelloCap, now,
                         "made room for a newer connection: too many waiting for their hello");
  }
  inHelloByUid_[peer.identity.uid].insert(connection);
  ++inHello_;
  schedule(connection, peer, deadlineOf(peer));
  return true;
}

void ConnectionAdmission::greeted(ConnectionId connection, Peer& peer) {
  if (peer.greeted) return;
  peer.greeted = true;
  leaveHello(connection, peer.identity.uid);
}

void ConnectionAdmission::noteActivity(ConnectionId connection, Peer& peer, Clock::time_point now,
                                       bool frameBegan) {
  peer.lastActivity = now;
  if (frameBegan) peer.frameStartedAt = now;
  // Only ever brought forward here; a deadline that came too early is
  // checked against the truth and moved on when it comes.
  const Clock::time_point due = deadlineOf(peer);
  if (!peer.scheduled || due < *peer.scheduled) schedule(connection, peer, due);
}

void ConnectionAdmission::forget(ConnectionId connection, const Peer& peer) {
  if (peer.scheduled) deadlines_.cancel(connection, *peer.scheduled);
  leaveHello(connection, peer.identity.uid);
}

void ConnectionAdmission::leaveHello(ConnectionId connection, uid_t uid) {
  const auto found = inHelloByUid_.find(uid);
  if (found == inHelloByUid_.end() || found->second.erase(connection) == 0) return;
  --inHello_;
  if (found->second.empty()) inHelloByUid_.erase(found);
}

Clock::time_point ConnectionAdmission::deadlineOf(const Peer& peer) const {
  if (!peer.greeted) return peer.acceptedAt + limits_.hello;
  if (peer.reader.midFrame()) return peer.frameStartedAt + limits_.frame;
  return peer.lastActivity + limits_.idle;
}

void ConnectionAdmission::schedule(ConnectionId connection, Peer& peer, Clock::time_point at) {
  deadlines_.schedule(connection, peer.scheduled, at);
  peer.scheduled = at;
}

void ConnectionAdmission::expire(Clock::time_point now, const HoldsSomething& holdsSomething) {
  // Each connection is taken once: a rescheduled one lies in the future.
  while (const std::optional<ConnectionId> due = deadlines_.takeDue(now)) {
    Peer* peer = peers_.find(*due);
    if (peer == nullptr) continue;
    peer->scheduled.reset();
    check(*due, *peer, now, holdsSomething);
  }
}

void ConnectionAdmission::check(ConnectionId connection, Peer& peer, Clock::time_point now,
                                const HoldsSomething& holdsSomething) {
  if (peer.dropping) return;
  const Clock::time_point due = deadlineOf(peer);
  if (due > now) {
    schedule(connection, peer, due);
  } else if (!peer.greeted && !peer.helloGraceUsed && transport_.hasUnreadInput(connection)) {
    // Its hello may have come in time and waited for the daemon: it gets
    // one short grace to be read instead of being dropped for the delay.
    peer.helloGraceUsed = true;
    schedule(connection, peer, now + kLateHelloGrace);
  } else if (!peer.greeted) {
    peers_.dropThrottled(connection, peer, kTimedOut, ThrottledEvent::kHelloDeadline, now,
                         "no hello within " + milliseconds(limits_.hello));
  } else if (peer.reader.midFrame()) {
    peers_.dropThrottled(connection, peer, kTimedOut, ThrottledEvent::kFrameDeadline, now,
                         "frame still incomplete after " + milliseconds(limits_.frame));
  } else if (peer.heldHandles || holdsSomething(connection, peer)) {
    // Busy, not idle: looked at again one idle period from now.
    schedule(connection, peer, now + limits_.idle);
  } else {
    peers_.dropThrottled(
        connection, peer, kTimedOut, ThrottledEvent::kIdleTimeout, now,
        "idle for " + milliseconds(limits_.idle) + " without names, handles or calls");
  }
}

}  // namespace quorvel::manager
