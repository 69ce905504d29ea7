// CallMonitors: the connections watching the calls the daemon carries. Each
// monitor watches every call or the calls to objects holding one of its
// names, and gets a kMonitorEvent for each call it watches and for that
// call's answer. Copies never hold anybody up: past a monitor's queue limit
// they are dropped and counted, and the count goes ahead of the next copy
// that fits. Owned by the dispatcher; borrows the registry and the
// transport, which outlive it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/utils/status.h"
#include "service_manager/peer_transport.h"
#include "service_manager/registry.h"
#include "service_manager/shared_frame.h"
#include "wire/monitor_event.h"

namespace quorvel::manager {

struct MonitorLimits {
  // Bytes queued for a monitor past which copies are dropped (one copy
  // always goes to an empty queue, however large).
  size_t queuedBytes = 1024 * 1024;
  size_t maxMonitors = 32;       // every user together
  size_t maxMonitorsPerUid = 4;  // one user other than root
  // The names one monitor may watch are wire::kMaxMonitorNames at most.
};

// A call that some monitor watches: what its answer's copies need.
struct WatchedCall {
  wire::MonitorEventFields fields;  // as sent with the call
  std::chrono::steady_clock::time_point arrivedAt;
  // Each monitor that watches it, with the name it was shown under.
  std::vector<std::pair<ConnectionId, std::u16string>> watchers;
};

class CallMonitors {
 public:
  CallMonitors(const Registry& registry, PeerTransport& transport, MonitorLimits limits)
      : registry_(registry), transport_(transport), limits_(limits) {}

  // True while any monitor is attached: the one check a call pays otherwise.
  bool any() const { return !monitors_.empty(); }
  bool isMonitor(ConnectionId connection) const { return monitors_.count(connection) != 0; }

  // Makes the connection a monitor of the names (none: every call). kBadValue
  // for an invalid name or too many, kLimitReached beyond the monitors
  // allowed. Whether the peer may watch them is the caller's decision.
  StatusCode attach(ConnectionId connection, uid_t uid, const std::vector<std::u16string>& names);
  void detach(ConnectionId connection);
  // The connections attached, in order, and the names one of them watches (empty:
  // every call; also for a connection that is not a monitor).
  std::vector<ConnectionId> attached() const;
  std::vector<std::u16string> namesWatchedBy(ConnectionId connection) const;

  // Copies the call to each monitor watching its handle; null when none is.
  std::unique_ptr<WatchedCall> copyCall(const PeerIdentity& caller, uint64_t handle, uint32_t code,
                                        uint32_t flags, const uint8_t* parcel, size_t parcelSize);
  // Copies the answer to the monitors of the call that are still attached.
  void copyReply(const WatchedCall& call, StatusCode status, const uint8_t* parcel,
                 size_t parcelSize);
  // Copies a call that was answered at once with status, and that answer.
  void copyRefusedCall(const PeerIdentity& caller, uint64_t handle, uint32_t code, uint32_t flags,
                       const uint8_t* parcel, size_t parcelSize, StatusCode status);

 private:
  struct Monitor {
    uid_t uid = 0;
    std::set<std::u16string> names;  // empty: every call
    uint64_t lost = 0;               // copies dropped since the last one sent
  };

  // The name the monitor sees the handle's calls under; false when it does
  // not watch them.
  bool watches(const Monitor& monitor, uint64_t handle, std::u16string* name) const;
  // One event's frames, one per name it is shown under, each built on first
  // use and shared by every monitor that sees it under that name.
  using EventFrames = std::vector<std::pair<std::u16string, SharedFrame>>;
  // Sends the event to the monitor, or counts it lost when it does not fit
  // the monitor's queue.
  void sendCopy(ConnectionId connection, Monitor& monitor, const wire::MonitorEventFields& event,
                const uint8_t* parcel, size_t parcelSize, EventFrames* frames);
  size_t monitorsOf(uid_t uid) const;

  const Registry& registry_;
  PeerTransport& transport_;
  MonitorLimits limits_;
  uint64_t nextCallId_ = 1;
  std::unordered_map<ConnectionId, Monitor> monitors_;
};

}  // namespace quorvel::manager
