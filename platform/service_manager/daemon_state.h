// DaemonState: what the daemon knows and the parts that act on it — the
// connections and their deadlines, the registry, the name holds, the calls in
// flight, the monitors, the access policy, the logs — gathered in one place
// so that each request can be answered by a small handler of its own
// (requests/request_handlers.h). Owned by the dispatcher, which lends it to
// one handler at a time; borrows the transport and the log, which must
// outlive it. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service_manager/access_policy.h"
#include "service_manager/call_forwarder.h"
#include "service_manager/call_monitors.h"
#include "service_manager/connection_admission.h"
#include "service_manager/daemon_defaults.h"
#include "service_manager/daemon_log.h"
#include "service_manager/held_descriptors.h"
#include "service_manager/log_throttle.h"
#include "service_manager/name_holds.h"
#include "service_manager/object_table.h"
#include "service_manager/peer_table.h"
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

struct DispatcherLimits {
  CallLimits calls;
  size_t maxNamesPerConnection = kDefaultMaxNamesPerConnection;
  size_t maxNamesPerUid = kDefaultMaxNamesPerUid;  // all connections of one user but root
  size_t maxNames = kDefaultMaxNames;              // daemon-wide; a sixteenth is kept for root
  ConnectionDeadlines deadlines;
  MonitorLimits monitors;
  ObjectLimits objects;
  size_t maxDescriptorsPerUid = kDefaultMaxDescriptorsPerUid;
};

struct DaemonState {
  DaemonState(const DispatcherLimits& limits, PeerTransport& peerTransport, DaemonLog& daemonLog);
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  // Sends one of the daemon's own replies, counted against the peer's turn.
  void sendReply(ConnectionId connection, std::vector<uint8_t> frame) {
    turnReplyBytes += frame.size();
    transport.sendFrame(connection, std::move(frame));
  }

  // Sends what the object table owes its peers (kObjectUnreferenced,
  // kDeathNotice), after it forgot the records no one holds; each request
  // and each close ends with it.
  void sendObjectNotices();

  // Bookkeeping for a name its holder no longer has (its connection closed,
  // or it gave the name up): the name record is due to be written, the
  // daemon-wide cap may be logged again, and the line is logged per user.
  void nameUnregistered(const std::u16string& name, const Peer& holder, const char* why,
                        std::chrono::steady_clock::time_point now);

  const uint32_t callTimeoutMs;
  const uint32_t maxCallsPerConnection;  // advertised in the greeting
  PeerTransport& transport;
  DaemonLog& log;
  // Before everything that may hold descriptors charged to it.
  DescriptorAccount descriptors;
  LogThrottle throttle;
  UidLogThrottle peerLines;
  AccessPolicy policy;
  ObjectTable objects;  // before the registry, which hands it names
  Registry registry;
  NameHolds holds;
  CallMonitors monitors;
  CallForwarder calls;
  PeerTable peers;
  ConnectionAdmission admission;
  size_t turnReplyBytes = 0;  // the daemon's replies in the current turn
  // The daemon-wide name cap was logged since names were last freed.
  bool loggedDaemonFull = false;
};

}  // namespace quorvel::manager
