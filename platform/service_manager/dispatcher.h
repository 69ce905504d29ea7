// Dispatcher: everything the daemon does with the bytes of its peers, without
// any socket: frames are read per connection, each request is answered from
// the registry or forwarded as a call, and a peer that breaks the protocol is
// told why (when a status says it) and dropped. The event loop feeds it what
// the sockets bring; tests and the fuzz target feed it bytes directly.
// Owns the registry and the calls in flight; borrows the transport and the
// log, which must outlive it. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "service_manager/call_forwarder.h"
#include "service_manager/daemon_log.h"
#include "service_manager/frame_reader.h"
#include "service_manager/peer_transport.h"
#include "service_manager/registry.h"

namespace quorvel::manager {

// A kListReply's payload stays within this many bytes (the client asks for
// the next page): a small kList must not buy a large reply, or a peer that
// never reads could make the daemon hold much more than it sent.
inline constexpr size_t kMaxListPageBytes = 64 * 1024;

// Whether the transport already logged why it closed a connection.
enum class CloseCause { kUnexplained, kDroppedAndLogged };

struct DispatcherLimits {
  CallLimits calls;
  size_t maxNamesPerConnection = 16384;
  size_t maxNames = 100000;  // daemon-wide
};

class Dispatcher {
 public:
  Dispatcher(const DispatcherLimits& limits, PeerTransport& transport, DaemonLog& log);

  void peerConnected(ConnectionId connection, const PeerIdentity& identity);
  // Bytes the peer sent, in any pieces. Ignored once the peer is being dropped.
  void bytesReceived(ConnectionId connection, const uint8_t* bytes, size_t count,
                     Clock::time_point now);
  // The connection is closed (the peer hung up, or was dropped): its names
  // are unregistered and its calls ended. A close nobody explained yet that
  // cuts a frame short is logged as such.
  void peerClosed(ConnectionId connection, CloseCause cause = CloseCause::kUnexplained);

  // Times out the calls whose deadline has come.
  void expireCalls(Clock::time_point now) { calls_.expire(now); }
  std::optional<Clock::time_point> nextCallDeadline() const { return calls_.nextDeadline(); }

  const Registry& registry() const { return registry_; }
  size_t callsInFlight() const { return calls_.callsInFlight(); }

 private:
  struct Peer {
    PeerIdentity identity;
    FrameReader reader;
    bool dropping = false;
  };

  // Returns false when the peer is to be dropped.
  bool handleFrame(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                   Clock::time_point now);
  bool answerHello(ConnectionId connection, const InboundFrame& frame);
  bool answerLookup(ConnectionId connection, Peer& peer, const InboundFrame& frame);
  // kList, or kListHandles when withHandles: each name then carries its handle.
  bool answerList(ConnectionId connection, const Peer& peer, const InboundFrame& frame,
                  bool withHandles);
  bool answerRegister(ConnectionId connection, Peer& peer, const InboundFrame& frame);
  bool forwardInvoke(ConnectionId connection, Peer& peer, const InboundFrame& frame,
                     Clock::time_point now, RefusalStyle refusals);
  bool passReply(ConnectionId connection, const InboundFrame& frame);

  void logRegistration(ConnectionId connection, const std::u16string& name, const Peer& peer,
                       const RegisterOutcome& outcome);
  // Logs why, sends kGoodbye(status) when status is not kOk, and asks the
  // transport to close the connection.
  void drop(ConnectionId connection, Peer& peer, StatusCode status, const std::string& why);
  std::string describe(const Peer& peer) const;
  std::string describe(ConnectionId connection) const;

  uint32_t callTimeoutMs_;
  uint32_t maxCallsPerConnection_;  // advertised in the greeting
  PeerTransport& transport_;
  DaemonLog& log_;
  Registry registry_;
  CallForwarder calls_;
  std::unordered_map<ConnectionId, Peer> peers_;
  // The daemon-wide name cap was logged since names were last freed.
  bool loggedDaemonFull_ = false;
};

}  // namespace quorvel::manager
