// PeerTable: the daemon's connections by id, and the two ways one is named in
// the log and dropped. Dropping only marks the peer and asks the transport to
// close it; the peer stays here until the transport reports it closed.
// Borrows the transport and the log throttles, which must outlive it. Not
// thread-safe.
#pragma once

#include <string>
#include <unordered_map>

#include "quorvel/utils/status.h"
#include "service_manager/log_throttle.h"
#include "service_manager/peer.h"
#include "service_manager/peer_transport.h"
#include "service_manager/uid_log_throttle.h"

namespace quorvel::manager {

class PeerTable {
 public:
  PeerTable(PeerTransport& transport, LogThrottle& throttle, UidLogThrottle& peerLines)
      : transport_(transport), throttle_(throttle), peerLines_(peerLines) {}

  // The connection's entry, made empty if it has none.
  Peer& add(ConnectionId connection) { return peers_[connection]; }
  // Null for a connection that is not (or no longer) known.
  Peer* find(ConnectionId connection);
  const Peer* find(ConnectionId connection) const;
  void erase(ConnectionId connection) { peers_.erase(connection); }

  // "pid P, uid U", as every log line names a peer.
  static std::string describe(const Peer& peer);
  // The same by id, or "a closed connection".
  std::string describe(ConnectionId connection) const;

  // Logs why, sends kGoodbye(status) when status is not kOk, and asks the
  // transport to close the connection.
  void drop(ConnectionId connection, Peer& peer, StatusCode status, const std::string& why);
  // The same with a rate-limited log line and always a goodbye, for what a
  // hostile peer can repeat at will.
  void dropThrottled(ConnectionId connection, Peer& peer, StatusCode status, ThrottledEvent event,
                     Clock::time_point now, const std::string& why);

 private:
  void sayGoodbye(ConnectionId connection, StatusCode status);

  PeerTransport& transport_;
  LogThrottle& throttle_;
  UidLogThrottle& peerLines_;
  std::unordered_map<ConnectionId, Peer> peers_;
};

}  // namespace quorvel::manager
