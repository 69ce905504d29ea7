// UidQuotas: what each user (judged by the kernel's peer credentials) holds
// in the event loop — connections, and bytes waiting in the daemon's buffers
// in either direction — against per-user quotas and the daemon-wide
// connection cap, with slots held back for root. Root is bound only by the
// daemon-wide caps. Owned by the event loop; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

#include "service_manager/daemon_defaults.h"

namespace quorvel::manager {

struct UidQuotaLimits {
  size_t maxConnections = kDefaultMaxConnections;  // every user together
  // One user other than root.
  size_t connectionsPerUid = defaultConnectionsPerUid(kDefaultMaxConnections);
  size_t queuedBytesPerUid = kDefaultMaxQueuedBytesPerUid;  // input and output together
};

// The part of a daemon-wide cap that only root may use: a sixteenth.
inline size_t rootReserveOf(size_t cap) { return cap / 16; }

enum class ConnectionRefusal { kNone, kDaemonFull, kUserFull };

class UidQuotas {
 public:
  explicit UidQuotas(const UidQuotaLimits& limits) : limits_(limits) {}

  // Whether one more connection of uid fits.
  ConnectionRefusal admitConnection(uid_t uid) const;
  void connectionOpened(uid_t uid);
  void connectionClosed(uid_t uid);

  // The bytes the daemon holds for uid went from `before` to `after` on one
  // of its connections.
  void bytesHeldChanged(uid_t uid, size_t before, size_t after);
  // True when uid holds more bytes than its quota (never for root).
  bool overByteQuota(uid_t uid) const;
  // Bytes counted against uid's quota; 0 for root, which has none.
  size_t quotaBytesOf(uid_t uid) const;

  size_t connections() const { return connections_; }
  size_t connectionsOf(uid_t uid) const;
  const UidQuotaLimits& limits() const { return limits_; }

 private:
  struct Usage {
    size_t connections = 0;
    size_t bytes = 0;
  };
  void forgetIfUnused(uid_t uid);

  UidQuotaLimits limits_;
  size_t connections_ = 0;
  std::unordered_map<uid_t, Usage> usage_;  // users with something held only
};

}  // namespace quorvel::manager
