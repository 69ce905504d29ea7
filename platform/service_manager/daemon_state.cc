/*
 * Builds the daemon's shared state from the dispatcher's limits and turns the object table's
 * queued notices into frames. The constructor gives each part the others it uses, in member order,
 * then links the registry to the object table. sendObjectNotices runs after each request and
 * close. nameUnregistered does the bookkeeping whenever a holder loses a name.
 */
#include "service_manager/daemon_state.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "wire/object_frames.h"

namespace quorvel::manager {

// maxPendingPerCaller is clamped to UINT32_MAX before the cast so that a larger size_t does not
// wrap to a small cap.
DaemonState::DaemonState(const DispatcherLimits& limits, PeerTransport& peerTransport,
                         DaemonLog& daemonLog)
    : callTimeoutMs(static_cast<uint32_t>(limits.calls.callTimeout.count())),
      maxCallsPerConnection(
          static_cast<uint32_t>(std::min<size_t>(limits.calls.maxPendingPerCaller, UINT32_MAX))),
      transport(peerTransport),
      log(daemonLog),
      descriptors(limits.maxDescriptorsPerUid, kMaxDescriptorsHeld),
      throttle(daemonLog),
      peerLines(daemonLog),
      objects(limits.objects),
      registry(NameLimits{limits.maxNamesPerConnection, limits.maxNamesPerUid, limits.maxNames}),
      holds(log),
      monitors(registry, peerTransport, limits.monitors),
      calls(objects, descriptors, peerTransport, daemonLog, throttle, monitors, limits.calls),
      peers(peerTransport, throttle, peerLines),
      admission(limits.deadlines, peers, peerTransport) {
  // The registry keeps a pointer to objects, a member of this same struct, so the two live and die
  // together.
  registry.attachObjects(&objects);
}

// settle comes first so that records it forgets add their notices to this batch.
void DaemonState::sendObjectNotices() {
  objects.settle();
  if (!objects.hasNotices()) return;
  for (const ObjectNotice& notice : objects.takeNotices()) {
    // Only peers that greeted with objects learn of them; a closing one is
    // not written to.
    const Peer* peer = peers.find(notice.to);
    if (peer == nullptr || peer->dropping || peer->version < wire::kObjectsVersion) continue;
    // An unreferenced notice carries detail as is; a death notice narrows it to int32_t.
    std::vector<uint8_t> frame =
        notice.kind == ObjectNotice::Kind::kUnreferenced
            ? wire::encodeBoundedFrame(wire::ObjectUnreferenced{notice.value, notice.detail}, 0)
            : wire::encodeBoundedFrame(
                  wire::DeathNotice{notice.value, static_cast<int32_t>(notice.detail)}, 0);
    transport.sendFrame(notice.to, std::move(frame));
  }
}

void DaemonState::nameUnregistered(const std::u16string& name, const Peer& holder, const char* why,
                                   std::chrono::steady_clock::time_point now) {
  // Freeing a name makes room, so the next time the daemon-wide cap is hit it is logged again.
  loggedDaemonFull = false;
  holds.unregistered();
  // The text is built inside a lambda, leaving peerLines to decide whether it is built at all.
  peerLines.line(PeerLineKind::kUnregistered, holder.identity.uid, now, [&] {
    return "unregistered " + quoteName(name) + " (" + PeerTable::describe(holder) + "): " + why;
  });
}

}  // namespace quorvel::manager
