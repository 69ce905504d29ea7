/*
 * Keeps the daemon-wide connection count and per-uid connection and byte usage in a map that holds
 * only users with something counted. Admission checks root against the whole cap and everyone else
 * against the cap less a sixteenth and their own limit. The open, close and byte-change calls must
 * be paired by the caller so the counts stay in step.
 */
#include "service_manager/uid_quotas.h"

namespace quorvel::manager {

ConnectionRefusal UidQuotas::admitConnection(uid_t uid) const {
  if (uid == 0) {
    // Root is refused only when every slot, the reserve included, is in use.
    return connections_ >= limits_.maxConnections ? ConnectionRefusal::kDaemonFull
                                                  : ConnectionRefusal::kNone;
  }
  // With a cap of 32 the reserve is 2, so non-root users are refused once 30 connections are open.
  if (connections_ + rootReserveOf(limits_.maxConnections) >= limits_.maxConnections) {
    return ConnectionRefusal::kDaemonFull;
  }
  if (connectionsOf(uid) >= limits_.connectionsPerUid) return ConnectionRefusal::kUserFull;
  return ConnectionRefusal::kNone;
}

void UidQuotas::connectionOpened(uid_t uid) {
  ++connections_;
  ++usage_[uid].connections;
}

void UidQuotas::connectionClosed(uid_t uid) {
  const auto found = usage_.find(uid);
  // A close with nothing counted is ignored, so neither counter wraps below zero.
  if (found == usage_.end() || found->second.connections == 0) return;
  --connections_;
  --found->second.connections;
  forgetIfUnused(uid);
}

void UidQuotas::bytesHeldChanged(uid_t uid, size_t before, size_t after) {
  if (before == after) return;
  Usage& usage = usage_[uid];
  // The subtraction comes before the addition as written; for example 1000 - 400 + 401 = 1001.
  // Root's bytes are tracked here as well, even though its quota ignores them.
  usage.bytes = usage.bytes - before + after;
  forgetIfUnused(uid);
}

bool UidQuotas::overByteQuota(uid_t uid) const {
  return quotaBytesOf(uid) > limits_.queuedBytesPerUid;
}

size_t UidQuotas::quotaBytesOf(uid_t uid) const {
  // Root reports 0 even while bytes are tracked for it.
  if (uid == 0) return 0;
  const auto found = usage_.find(uid);
  return found == usage_.end() ? 0 : found->second.bytes;
}

size_t UidQuotas::connectionsOf(uid_t uid) const {
  const auto found = usage_.find(uid);
  return found == usage_.end() ? 0 : found->second.connections;
}

void UidQuotas::forgetIfUnused(uid_t uid) {
  const auto found = usage_.find(uid);
  if (found != usage_.end() && found->second.connections == 0 && found->second.bytes == 0) {
    // An entry is removed once it holds neither connections nor bytes, so the map only lists users
    // with something held.
    usage_.erase(found);
  }
}

}  // namespace quorvel::manager
