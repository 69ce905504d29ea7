/*
 * Finds peers by connection id, names them in log lines by pid and uid, and drops them. Both drop
 * paths mark the peer as dropping, log the reason, queue a Goodbye frame and only then ask the
 * transport to close, so the goodbye is already queued when the close gives queued output one
 * chance to go out.
 */
#include "service_manager/peer_table.h"

#include <utility>

#include "wire/greeting_frames.h"

namespace quorvel::manager {

Peer* PeerTable::find(ConnectionId connection) {
  const auto found = peers_.find(connection);
  return found == peers_.end() ? nullptr : &found->second;
}

const Peer* PeerTable::find(ConnectionId connection) const {
  const auto found = peers_.find(connection);
  return found == peers_.end() ? nullptr : &found->second;
}

std::string PeerTable::describe(const Peer& peer) {
  return "pid " + std::to_string(peer.identity.pid) + ", uid " + std::to_string(peer.identity.uid);
}

std::string PeerTable::describe(ConnectionId connection) const {
  const Peer* peer = find(connection);
  return peer == nullptr ? std::string("a closed connection") : describe(*peer);
}

void PeerTable::drop(ConnectionId connection, Peer& peer, StatusCode status,
                     const std::string& why) {
  // Marked first; the peer stays in the table with this flag set until the transport reports the
  // connection closed.
  peer.dropping = true;
  peerLines_.line(PeerLineKind::kDropped, peer.identity.uid, Clock::now(),
                  [&] { return "dropped " + describe(peer) + ": " + why; });
  // A status of kOk sends no goodbye, while dropThrottled always sends one.
  if (status != kOk) sayGoodbye(connection, status);
  transport_.closePeer(connection);
}

void PeerTable::dropThrottled(ConnectionId connection, Peer& peer, StatusCode status,
                              ThrottledEvent event, Clock::time_point now, const std::string& why) {
  peer.dropping = true;
  throttle_.line(event, now, "dropped " + describe(peer) + ": " + why);
  sayGoodbye(connection, status);
  transport_.closePeer(connection);
}

void PeerTable::sayGoodbye(ConnectionId connection, StatusCode status) {
  transport_.sendFrame(connection, wire::encodeBoundedFrame(wire::Goodbye{status}, 0));
}

}  // namespace quorvel::manager
