#include "service_manager/daemon_state.h"

#include <algorithm>

namespace quorvel::manager {

DaemonState::DaemonState(const DispatcherLimits& limits, PeerTransport& peerTransport,
                         DaemonLog& daemonLog)
    : callTimeoutMs(static_cast<uint32_t>(limits.calls.callTimeout.count())),
      maxCallsPerConnection(
          static_cast<uint32_t>(std::min<size_t>(limits.calls.maxPendingPerCaller, UINT32_MAX))),
      transport(peerTransport),
      log(daemonLog),
      throttle(daemonLog),
      peerLines(daemonLog),
      registry(NameLimits{limits.maxNamesPerConnection, limits.maxNamesPerUid, limits.maxNames}),
      holds(log),
      monitors(registry, peerTransport, limits.monitors),
      calls(registry, peerTransport, daemonLog, throttle, monitors, limits.calls),
      peers(peerTransport, throttle, peerLines),
      admission(limits.deadlines, peers, peerTransport) {}

void DaemonState::nameUnregistered(const std::u16string& name, const Peer& holder, const char* why,
                                   std::chrono::steady_clock::time_point now) {
  loggedDaemonFull = false;
  holds.unregistered();
  peerLines.line(PeerLineKind::kUnregistered, holder.identity.uid, now, [&] {
    return "unregistered " + quoteName(name) + " (" + PeerTable::describe(holder) + "): " + why;
  });
}

}  // namespace quorvel::manager
