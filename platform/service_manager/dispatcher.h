// Dispatcher: everything the daemon does with the bytes of its peers, without
// any socket. Frames are read per connection, a turn at a time, and each is
// routed by its kind to the handler that answers it (requests/); a peer that
// breaks the protocol is told why (when a status says it) and dropped. A
// connection must greet with a kHello of the daemon's protocol version before
// anything else, and is dropped when it misses one of its deadlines
// (connection_admission.h). A live connection's name goes to another only
// when that one asks for replacement and may own it (name_takeover.h); after
// a restart each recorded name is kept for its former owner for a grace
// period (name_holds.h). The event loop feeds it what the sockets bring;
// tests and the fuzz target feed it bytes directly.
// Owns the daemon's state (daemon_state.h); borrows the transport and the
// log, which must outlive it. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "service_manager/access_policy.h"
#include "service_manager/daemon_log.h"
#include "service_manager/daemon_state.h"
#include "service_manager/frame_reader.h"
#include "service_manager/name_holds.h"
#include "service_manager/peer_transport.h"
#include "service_manager/registry.h"

namespace quorvel::manager {

// Whether the transport already logged why it closed a connection.
enum class CloseCause { kUnexplained, kDroppedAndLogged };

class Dispatcher {
 public:
  Dispatcher(const DispatcherLimits& limits, PeerTransport& transport, DaemonLog& log)
      : state_(limits, transport, log) {}

  // A new connection; it has until the hello deadline to greet.
  void peerConnected(ConnectionId connection, const PeerIdentity& identity, Clock::time_point now);
  // Bytes the peer sent, in any pieces. Ignored once the peer is being dropped.
  // One call handles at most a turn's worth of requests (kFramesPerTurn, or
  // kReplyBytesPerTurn of replies from the daemon itself); the rest waits as
  // pending input, and the transport should stop reading the peer until
  // continueInput() has worked through it, so that one peer's burst cannot
  // hold up everyone else.
  // Descriptors that came with the bytes wait for the frame that announces
  // them; they are counted against the peer's user, and a call or reply
  // that would take it past its quota is refused ("limit reached").
  void bytesReceived(ConnectionId connection, const uint8_t* bytes, size_t count,
                     Clock::time_point now, std::vector<UniqueFd> descriptors = {});
  // Where the connection's next bytes may be read to directly, straight into
  // the buffer of a large frame that is arriving (FrameReader::directSpace);
  // empty when they must go through bytesReceived().
  FrameReader::Space directReadSpace(ConnectionId connection);
  // The peer's count bytes were read into directReadSpace().
  void directBytesReceived(ConnectionId connection, size_t count, Clock::time_point now,
                           std::vector<UniqueFd> descriptors = {});
  bool hasPendingInput(ConnectionId connection) const;
  // Handles one more turn of the connection's pending input.
  void continueInput(ConnectionId connection, Clock::time_point now);
  // The connection is closed (the peer hung up, or was dropped): its names
  // are unregistered and its calls ended. A close nobody explained yet that
  // cuts a frame short is logged as such.
  void peerClosed(ConnectionId connection, CloseCause cause = CloseCause::kUnexplained);

  // Times out the calls and drops the connections whose deadline has come.
  void expireDeadlines(Clock::time_point now);
  // What deadlines' work (the name record's writes) allocated and freed again.
  size_t takeFreedBytes() { return state_.holds.takeFreedBytes(); }
  // The earliest deadline of a call or a connection.
  std::optional<Clock::time_point> nextDeadline() const;

  // The bytes held for a frame of the connection that is still arriving.
  size_t bufferedInput(ConnectionId connection) const;

  // Who may register, call and monitor from now on; what is registered or
  // in flight already stays, but monitors the new policy refuses are
  // dropped. Sorts every name registered into the new policy's classes,
  // which costs in proportion to the names.
  void setPolicy(AccessPolicy policy);
  const AccessPolicy& policy() const { return state_.policy; }

  // Keeps the name record from now on, and holds the names it recorded for
  // their former owners (name_holds.h).
  void keepNameRecord(const NameRecordSettings& settings, Clock::time_point now) {
    state_.holds.start(settings, now);
  }
  // Writes the record if it changed; for a clean stop.
  void saveNameRecord() { state_.holds.flush(state_.registry); }

  const Registry& registry() const { return state_.registry; }
  const ObjectTable& objects() const { return state_.objects; }
  const DescriptorAccount& descriptors() const { return state_.descriptors; }
  size_t callsInFlight() const { return state_.calls.callsInFlight(); }
  bool isMonitor(ConnectionId connection) const { return state_.monitors.isMonitor(connection); }

 private:
  // Counts the peer's bytes and hands its descriptors to its reader; false
  // when the peer was dropped for them.
  // Descriptors past the user's quota are closed at once, and the frame
  // they came with is refused for them.
  bool noteArrival(ConnectionId connection, Peer& peer, size_t count,
                   std::vector<UniqueFd> descriptors, Clock::time_point now);
  // Drops the peer for a fault its reader found.
  void dropForReaderFault(ConnectionId connection, Peer& peer, StatusCode fault);
  // Handles the bytes for at most one turn; keeps the rest as pending input.
  void feed(ConnectionId connection, Peer& peer, const uint8_t* bytes, size_t count,
            Clock::time_point now);
  // Routes the frame to its handler (requests/request_table.h); false when
  // the peer is to be dropped.
  bool handleFrame(ConnectionId connection, Peer& peer, InboundFrame& frame, Clock::time_point now);
  // The reader's handler for one turn: counts the frames of the turn in
  // *framesDone, and stops the turn when it is used up.
  struct TurnHandler {
    Dispatcher& dispatcher;
    ConnectionId connection;
    Peer& peer;
    size_t* framesDone;
    Clock::time_point now;
    bool operator()(InboundFrame& frame) const;
  };
  // Drops each attached monitor that the policy no longer lets watch what it
  // watches; it gets no copy after this.
  void dropRefusedMonitors();

  DaemonState state_;
};

}  // namespace quorvel::manager
