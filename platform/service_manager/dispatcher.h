// Dispatcher: everything the daemon does with the bytes of its peers, without
// any socket: frames are read per connection, each request is answered from
// the registry or forwarded as a call, and a peer that breaks the protocol is
// told why (when a status says it) and dropped. A connection must greet with
// a kHello of the daemon's protocol version before anything else, and is
// dropped when it misses one of its deadlines (hello, a frame left
// incomplete, or idle without names, handles or calls). A live connection's
// name goes to another only when that one asks for replacement and may own
// it (name_takeover.h); the holder is then told with a kNameLost. After a
// restart each recorded name is kept for its former owner for a grace period
// (name_holds.h). The event loop feeds it what
// the sockets bring; tests and the fuzz target feed it bytes directly.
// Owns the registry, the name holds, the calls in flight and the monitors watching them;
// borrows the transport and the log, which must outlive it. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service_manager/access_policy.h"
#include "service_manager/call_forwarder.h"
#include "service_manager/call_monitors.h"
#include "service_manager/daemon_defaults.h"
#include "service_manager/daemon_log.h"
#include "service_manager/deadline_queue.h"
#include "service_manager/frame_reader.h"
#include "service_manager/log_throttle.h"
#include "service_manager/name_holds.h"
#include "service_manager/peer_transport.h"
#include "service_manager/registry.h"
#include "service_manager/uid_log_throttle.h"

namespace quorvel::manager {

// A kListReply's payload stays within this many bytes (the client asks for
// the next page): a small kList must not buy a large reply, or a peer that
// never reads could make the daemon hold much more than it sent.
inline constexpr size_t kMaxListPageBytes = 64 * 1024;
// A peer's turn: so many requests, or so many bytes of the daemon's own
// replies (one full list page), whichever comes first.
inline constexpr size_t kFramesPerTurn = 64;
inline constexpr size_t kReplyBytesPerTurn = kMaxListPageBytes;

// Whether the transport already logged why it closed a connection.
enum class CloseCause { kUnexplained, kDroppedAndLogged };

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

struct DispatcherLimits {
  CallLimits calls;
  size_t maxNamesPerConnection = kDefaultMaxNamesPerConnection;
  size_t maxNamesPerUid = kDefaultMaxNamesPerUid;  // all connections of one user but root
  size_t maxNames = kDefaultMaxNames;              // daemon-wide; a sixteenth is kept for root
  ConnectionDeadlines deadlines;
  MonitorLimits monitors;
};

class Dispatcher {
 public:
  Dispatcher(const DispatcherLimits& limits, PeerTransport& transport, DaemonLog& log);

  // A new connection; it has until the hello deadline to greet.
  void peerConnected(ConnectionId connection, const PeerIdentity& identity, Clock::time_point now);
  // Bytes the peer sent, in any pieces. Ignored once the peer is being dropped.
  // One call handles at most a turn's worth of requests (kFramesPerTurn, or
  // kReplyBytesPerTurn of replies from the daemon itself); the rest waits as
  // pending input, and the transport should stop reading the peer until
  // continueInput() has worked through it, so that one peer's burst cannot
  // hold up everyone else.
  void bytesReceived(ConnectionId connection, const uint8_t* bytes, size_t count,
                     Clock::time_point now);
  bool hasPendingInput(ConnectionId connection) const;
  // Handles one more turn of the connection's pending input.
  void continueInput(ConnectionId connection, Clock::time_point now);
  // The connection is closed (the peer hung up, or was dropped): its names
  // are unregistered and its calls ended. A close nobody explained yet that
  // cuts a frame short is logged as such.
  void peerClosed(ConnectionId connection, CloseCause cause = CloseCause::kUnexplained);

  // Times out the calls and drops the connections whose deadline has come.
  void expireDeadlines(Clock::time_point now);
  // The earliest deadline of a call or a connection.
  std::optional<Clock::time_point> nextDeadline() const;

  // The bytes held for a frame of the connection that is still arriving.
  size_t bufferedInput(ConnectionId connection) const;

  // Who may register, call and monitor from now on; what is registered or
  // in flight already stays, but monitors the new policy refuses are
  // dropped. Sorts every name registered into the new policy's classes,
  // which costs in proportion to the names.
  void setPolicy(AccessPolicy policy);
  const AccessPolicy& policy() const { return policy_; }

  // Keeps the name record from now on, and holds the names it recorded for
  // their former owners (name_holds.h).
  void keepNameRecord(const NameRecordSettings& settings, Clock::time_point now) {
    holds_.start(settings, now);
  }
  // Writes the record if it changed; for a clean stop.
  void saveNameRecord() { holds_.flush(registry_); }

  const Registry& registry() const { return registry_; }
  size_t callsInFlight() const { return calls_.callsInFlight(); }
  bool isMonitor(ConnectionId connection) const { return monitors_.isMonitor(connection); }

 private:
  struct Peer {
    PeerIdentity identity;
    FrameReader reader;
    bool dropping = false;
    bool greeted = false;
    bool helloGraceUsed = false;  // its hello deadline was put off once
    uint32_t version = 0;         // of its hello
    Clock::time_point acceptedAt;
    Clock::time_point frameStartedAt;  // of the frame under way, if any
    Clock::time_point lastActivity;
    // Was handed a handle (lookup or listing): a client that keeps a remote
    // object to call later is never dropped as idle, or its objects would die
    // while their services live.
    bool heldHandles = false;
    std::optional<Clock::time_point> scheduled;  // its entry in deadlines_
    std::vector<uint8_t> pendingInput;           // received, not yet handled
  };

  // Handles the bytes for at most one turn; keeps the rest as pending input.
  void feed(ConnectionId connection, Peer& peer, const uint8_t* bytes, size_t count,
            Clock::time_point now);
  // Sends one of the daemon's own replies, counted against the turn.
  void sendReply(ConnectionId connection, std::vector<uint8_t> frame);

  // Returns false when the peer is to be dropped.
  bool handleFrame(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                   Clock::time_point now);
  // False when the hello is malformed or of another version (the peer is
  // then dropped here).
  bool answerHello(ConnectionId connection, Peer& peer, const InboundFrame& frame);
  bool answerLookup(ConnectionId connection, Peer& peer, const InboundFrame& frame);
  // kList, or kListHandles when withHandles: each name then carries its handle.
  bool answerList(ConnectionId connection, Peer& peer, const InboundFrame& frame, bool withHandles);
  // kRegister, or kRegisterReplacing (which may take a name from its holder).
  bool answerRegister(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                      Clock::time_point now);
  // Tells the connection that held a name, if its version knows the frame.
  void tellNameLost(ConnectionId holder, const std::u16string& name);
  // kInvoke: the call goes on when the policy allows it; an interface query
  // with an empty request always does, it reads no more than a listing.
  bool forwardInvoke(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                     Clock::time_point now, RefusalStyle refusals);
  bool passReply(ConnectionId connection, const InboundFrame& frame);
  // Answer kPermissionDenied to what the access policy refused, and log it
  // (rate-limited: a peer can repeat a refused request at will).
  void refuseRegistration(ConnectionId connection, const Peer& peer, uint32_t serial,
                          const std::u16string& name, Clock::time_point now);
  // A name held for its owner since the restart.
  void refuseHeldName(ConnectionId connection, const Peer& peer, uint32_t serial,
                      const std::u16string& name, uid_t owner, Clock::time_point now);
  void refuseCall(ConnectionId connection, const Peer& peer, uint32_t serial,
                  const ObjectNames& names, uint32_t code, Clock::time_point now);
  // Drops each attached monitor that the policy no longer lets watch what it
  // watches; it gets no copy after this.
  void dropRefusedMonitors();
  // kMonitor: the peer watches calls from now on, if the policy lets it.
  bool answerMonitor(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                     Clock::time_point now);

  void logRegistration(ConnectionId connection, const std::u16string& name, const Peer& peer,
                       const RegisterOutcome& outcome, Replacement replacement,
                       Clock::time_point now);
  // Makes room when too many connections wait for their hello; false when
  // the newcomer itself was refused.
  bool admitToHello(ConnectionId connection, Peer& peer, Clock::time_point now);
  void leaveHello(ConnectionId connection, uid_t uid);
  // When the connection must have done something next; the idle deadline
  // applies whatever it holds and is checked when it comes.
  Clock::time_point deadlineOf(const Peer& peer) const;
  void scheduleDeadline(ConnectionId connection, Peer& peer, Clock::time_point at);
  // Drops the connection if its deadline has truly passed, else schedules
  // its next one.
  void checkDeadline(ConnectionId connection, Peer& peer, Clock::time_point now);
  // Logs why, sends kGoodbye(status) when status is not kOk, and asks the
  // transport to close the connection.
  void drop(ConnectionId connection, Peer& peer, StatusCode status, const std::string& why);
  // The same with a rate-limited log line, for what a hostile peer can
  // repeat at will.
  void dropThrottled(ConnectionId connection, Peer& peer, StatusCode status, ThrottledEvent event,
                     Clock::time_point now, const std::string& why);
  std::string describe(const Peer& peer) const;
  std::string describe(ConnectionId connection) const;

  uint32_t callTimeoutMs_;
  uint32_t maxCallsPerConnection_;  // advertised in the greeting
  ConnectionDeadlines deadlineLimits_;
  PeerTransport& transport_;
  DaemonLog& log_;
  LogThrottle throttle_;
  UidLogThrottle peerLines_;
  AccessPolicy policy_;
  Registry registry_;
  NameHolds holds_;
  CallMonitors monitors_;
  CallForwarder calls_;
  std::unordered_map<ConnectionId, Peer> peers_;
  DeadlineQueue deadlines_;
  // Connections still in their hello, by user, oldest first (ids only grow).
  std::unordered_map<uid_t, std::set<ConnectionId>> inHelloByUid_;
  size_t inHello_ = 0;
  size_t turnReplyBytes_ = 0;  // the daemon's replies in the current turn
  // The daemon-wide name cap was logged since names were last freed.
  bool loggedDaemonFull_ = false;
};

}  // namespace quorvel::manager
