// AccessPolicy: who may register, call and monitor which names. The daemon
// holds one; without a policy file it is open (every register and call is
// allowed, only root may monitor). A policy read from a file allows only what
// its rules allow; root may do everything except register a name reserved
// for another user. Immutable once built, so a reload swaps a whole policy.
// Thread-compatible.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service_manager/name_patterns.h"
#include "service_manager/peer_transport.h"

namespace quorvel::manager {

// kReplace: taking a name from another user's live connection, on top of
// being allowed to register it.
enum class PolicyAction : uint8_t { kRegister, kCall, kMonitor, kReplace };
inline constexpr size_t kPolicyActionCount = 4;

struct PolicyRule {
  bool allow = false;
  std::array<bool, kPolicyActionCount> actions{};  // indexed by PolicyAction
  // With neither users nor groups the rule is for everyone; groups match the
  // primary group and the supplementary ones.
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  NamePatterns names;
  std::vector<uint32_t> codes;  // calls only; empty: every code
  size_t line = 0;              // where the rule starts in its file
};

// Names only `user` may register, root included.
struct NameReservation {
  uid_t user = 0;
  NamePatterns names;
  size_t line = 0;
};

struct PolicyRules {
  std::vector<PolicyRule> rules;              // tried in order; the first that matches decides
  std::vector<NameReservation> reservations;  // the first that covers a name holds it
};

class AccessPolicy {
 public:
  // The open policy.
  AccessPolicy() = default;
  // A policy that allows what the rules allow (and what root may do).
  explicit AccessPolicy(PolicyRules rules);

  // True for the open policy (no file was read).
  bool isOpen() const { return open_; }
  size_t ruleCount() const { return rules_.rules.size(); }
  size_t reservationCount() const { return rules_.reservations.size(); }

  // Whether the peer may hold the name (register it, or take it over from its
  // own user's connection when it asks for replacement). A name reserved for
  // another user is refused to everyone but that user, root included.
  bool allowsRegister(const PeerIdentity& peer, const std::u16string& name) const;
  // Whether the peer may, besides, take the name from a live connection of
  // another user: root and the user the name is reserved for may, anyone
  // else when a replace rule allows it. name_takeover.h combines the two.
  bool allowsReplace(const PeerIdentity& peer, const std::u16string& name) const;
  // Whether the peer may send a transaction with this code to the name. The
  // interface query is a code like any other here; the dispatcher lets a
  // bare one through (Dispatcher::forwardInvoke).
  bool allowsCall(const PeerIdentity& peer, const std::u16string& name, uint32_t code) const;
  // The class of a name for calls: names of one class are allowed the same
  // calls (name_patterns.h). A registry sorts an object's names by it.
  uint32_t callClassOf(const std::u16string& name) const { return callCoverage_.classOf(name); }
  // The same as allowsCall for an object, which may have several names:
  // allowed when any of them allows it. Takes how many of its names fall in
  // each class, so it costs per class, never per name.
  bool allowsCallToClasses(const PeerIdentity& peer, const NameClassCounts& classes,
                           uint32_t code) const;
  // Whether the peer may watch the calls to the name; with an empty name,
  // whether it may watch all of them (a rule must then cover every name, and
  // no deny for some names may come before it).
  bool allowsMonitor(const PeerIdentity& peer, const std::u16string& name) const;
  // Whether the peer may watch the calls to every one of the names, or to
  // all names when the list is empty: what a monitor asks for.
  bool allowsMonitorOf(const PeerIdentity& peer, const std::vector<std::u16string>& names) const;
  // The user a name is reserved for, if any.
  std::optional<uid_t> reservedFor(const std::u16string& name) const;

 private:
  // The effect of the first rule for the action that matches; deny when none
  // does. A null name stands for every name: it is refused by a matching deny
  // for any names before the first matching rule that covers every name.
  bool decide(PolicyAction action, const PeerIdentity& peer, const std::u16string* name,
              std::optional<uint32_t> code) const;

  bool open_ = true;
  PolicyRules rules_;
  // The positions in rules_.rules of the rules for each action, in order, so
  // a call never looks at a register rule.
  std::array<std::vector<size_t>, kPolicyActionCount> rulesByAction_;
  // For each rule, a bit per group it names (by gid modulo 64).
  std::vector<uint64_t> groupMasks_;
  // Which call rules (numbered in rulesByAction_ order) cover each class of
  // names, and which of them allow.
  NameCoverage callCoverage_;
  std::vector<uint64_t> callAllows_;
};

}  // namespace quorvel::manager
