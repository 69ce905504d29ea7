// ConnectionAdmission: how long a connection may take for each step before
// it is dropped — its hello, a frame it began, and, without names, handles,
// calls or a monitor, its silence — and how many connections may wait for
// their hello at once. Owns the connections' deadlines and the count of those
// in their hello; borrows the peer table and the transport, which outlive it.
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>

#include "service_manager/daemon_defaults.h"
#include "service_manager/deadline_queue.h"
#include "service_manager/peer_table.h"

namespace quorvel::manager {

struct ConnectionDeadlines {
  std::chrono::milliseconds hello{kDefaultHelloTimeoutMs};  // from accept to a valid kHello
  std::chrono::milliseconds frame{kDefaultFrameTimeoutMs};  // from a frame's first byte to its last
  // Without names, calls or a frame under way, since the last bytes received.
  std::chrono::milliseconds idle{kDefaultIdleTimeoutMs};
  // Connections accepted that have not greeted yet; past it the oldest one
  // of the user with the most of them is dropped (or, when that is the
  // newcomer's own user and its oldest is very new, the newcomer refused).
  size_t maxInHello = kDefaultMaxConnectionsInHello;
};

class ConnectionAdmission {
 public:
  // Whether a connection past its idle deadline still holds something that
  // keeps it besides handles (names, calls, a monitor).
  using HoldsSomething = std::function<bool(ConnectionId, const Peer&)>;

  ConnectionAdmission(const ConnectionDeadlines& limits, PeerTable& peers, PeerTransport& transport)
      : limits_(limits), peers_(peers), transport_(transport) {}

  // A new connection starts its hello, making room when too many wait;
  // false when the newcomer itself was refused (and dropped).
  bool admit(ConnectionId connection, Peer& peer, Clock::time_point now);
  // The peer greeted: its hello no longer counts against the cap.
  void greeted(ConnectionId connection, Peer& peer);
  // Bytes of the peer were handled now; frameBegan when a frame is under way
  // that began with them. Brings its deadline forward if that made it sooner.
  void noteActivity(ConnectionId connection, Peer& peer, Clock::time_point now, bool frameBegan);
  // The connection is closed: it has no deadline and no place in the cap.
  void forget(ConnectionId connection, const Peer& peer);

  // Drops each connection whose deadline has truly passed and moves the
  // others' on. Each connection is taken once.
  void expire(Clock::time_point now, const HoldsSomething& holdsSomething);
  std::optional<Clock::time_point> nextDeadline() const { return deadlines_.next(); }

 private:
  void leaveHello(ConnectionId connection, uid_t uid);
  // When the connection must have done something next; the idle deadline
  // applies whatever it holds and is checked when it comes.
  Clock::time_point deadlineOf(const Peer& peer) const;
  void schedule(ConnectionId connection, Peer& peer, Clock::time_point at);
  void check(ConnectionId connection, Peer& peer, Clock::time_point now,
             const HoldsSomething& holdsSomething);

  ConnectionDeadlines limits_;
  PeerTable& peers_;
  PeerTransport& transport_;
  DeadlineQueue deadlines_;
  // Connections still in their hello, by user, oldest first (ids only grow).
  std::unordered_map<uid_t, std::set<ConnectionId>> inHelloByUid_;
  size_t inHello_ = 0;
};

}  // namespace quorvel::manager
