// AccessPolicy: who may register, call and monitor which names. The daemon
// holds one; without a policy file it is open (every register and call is
// allowed, only root may monitor). A policy read from a file allows only what
// its rules allow; root may do everything except register a name reserved
// for another user. Immutable once built, so a reload swaps a whole policy.
// Thread-compatible.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "service_manager/peer_transport.h"

namespace quorvel::manager {

class AccessPolicy {
 public:
  // The open policy.
  AccessPolicy() = default;

  // True for the open policy (no file was read).
  bool isOpen() const { return open_; }

  // Whether the peer may hold the name (register it, or take it over when it
  // asks for replacement). A name reserved for another user is refused to
  // everyone but that user, root included.
  bool allowsRegister(const PeerIdentity& peer, const std::u16string& name) const;
  // Whether the peer may send a transaction with this code to the name.
  bool allowsCall(const PeerIdentity& peer, const std::u16string& name, uint32_t code) const;
  // Whether the peer may watch the calls to the name; with an empty name,
  // whether it may watch all of them.
  bool allowsMonitor(const PeerIdentity& peer, const std::u16string& name) const;
  // The user a name is reserved for, if any.
  std::optional<uid_t> reservedFor(const std::u16string& name) const;

 private:
  bool open_ = true;
};

}  // namespace quorvel::manager
