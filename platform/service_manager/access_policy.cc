#include "service_manager/access_policy.h"

namespace quorvel::manager {

bool AccessPolicy::allowsRegister(const PeerIdentity&, const std::u16string&) const {
  return open_;
}

bool AccessPolicy::allowsCall(const PeerIdentity&, const std::u16string&, uint32_t) const {
  return open_;
}

bool AccessPolicy::allowsMonitor(const PeerIdentity& peer, const std::u16string&) const {
  return peer.uid == 0;
}

std::optional<uid_t> AccessPolicy::reservedFor(const std::u16string&) const {
  return std::nullopt;
}

}  // namespace quorvel::manager
