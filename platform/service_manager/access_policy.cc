/*
 * Answers access questions from a rule list prepared once in the constructor: rule indices are
 * split by action, each rule gets a mask of its groups, and the call rules get a name coverage
 * plus a bitset of which of them allow. decide walks the rules of one action in order and returns
 * the effect of the first that matches the peer, the code and the name. The public checks handle
 * the open policy, root and name reservations first and fall back to decide. allowsCallToClasses
 * answers for a whole object with bitset operations over the same call-rule numbering.
 */
#include "service_manager/access_policy.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quorvel::manager {
namespace {

// The lists are short: a plain loop the compiler inlines beats a search.
template <typename Id>
inline bool listed(const std::vector<Id>& ids, Id id) {
  for (const Id listedId : ids) {
    if (listedId == id) return true;
  }
  return false;
}

// A bit per group id modulo 64: two sets of groups whose masks do not meet
// share no group, which rules out most rules without comparing lists.
uint64_t maskOf(gid_t group) { return uint64_t{1} << (group % 64); }

// Example: gid 50 with supplementary group 9 sets bits 50 and 9; a gid of 114 also lands on bit
// 50, so a shared bit only permits the list comparison in appliesTo and never decides it.
uint64_t groupMaskOf(const PeerIdentity& peer) {
  uint64_t mask = maskOf(peer.gid);
  for (const gid_t group : peer.groups) mask |= maskOf(group);
  return mask;
}

bool appliesTo(const PolicyRule& rule, uint64_t ruleGroups, const PeerIdentity& peer,
               uint64_t peerGroups) {
  if (rule.users.empty() && rule.groups.empty()) return true;
  // Users are checked before the mask test because the masks hold only groups.
  if (listed(rule.users, peer.uid)) return true;
  if ((ruleGroups & peerGroups) == 0) return false;
  if (listed(rule.groups, peer.gid)) return true;
  for (const gid_t group : peer.groups) {
    if (listed(rule.groups, group)) return true;
  }
  return false;
}

bool matchesAllButName(const PolicyRule& rule, uint64_t ruleGroups, const PeerIdentity& peer,
                       uint64_t peerGroups, std::optional<uint32_t> code) {
  if (!appliesTo(rule, ruleGroups, peer, peerGroups)) return false;
  // A null code, as register, replace and monitor pass, skips the code test.
  return !code || rule.codes.empty() || listed(rule.codes, *code);
}

}  // namespace

AccessPolicy::AccessPolicy(PolicyRules rules) : open_(false), rules_(std::move(rules)) {
  for (size_t index = 0; index < rules_.rules.size(); ++index) {
    uint64_t groups = 0;
    for (const gid_t group : rules_.rules[index].groups) groups |= maskOf(group);
    groupMasks_.push_back(groups);
    for (size_t action = 0; action < kPolicyActionCount; ++action) {
      if (rules_.rules[index].actions[action]) rulesByAction_[action].push_back(index);
    }
  }
  const std::vector<size_t>& callRules = rulesByAction_[static_cast<size_t>(PolicyAction::kCall)];
  std::vector<const NamePatterns*> callNames;
  for (const size_t index : callRules) callNames.push_back(&rules_.rules[index].names);
  callCoverage_ = NameCoverage(callNames);
  callAllows_.assign(callCoverage_.wordCount(), 0);
  // Call rule b is bit b % 64 of word b / 64, the same order callNames gave NameCoverage; the 66th
  // call rule, for example, is bit 1 of word 1.
  for (size_t bit = 0; bit < callRules.size(); ++bit) {
    if (rules_.rules[callRules[bit]].allow) callAllows_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

bool AccessPolicy::allowsRegister(const PeerIdentity& peer, const std::u16string& name) const {
  if (open_) return true;
  // The reservation is checked before the root test, so root is refused a name reserved for
  // another uid.
  if (const std::optional<uid_t> owner = reservedFor(name)) return *owner == peer.uid;
  return peer.uid == 0 || decide(PolicyAction::kRegister, peer, &name, std::nullopt);
}

bool AccessPolicy::allowsReplace(const PeerIdentity& peer, const std::u16string& name) const {
  // Even the open policy keeps taking over another user's connection to root.
  if (open_) return peer.uid == 0;
  if (const std::optional<uid_t> owner = reservedFor(name)) return *owner == peer.uid;
  return peer.uid == 0 || decide(PolicyAction::kReplace, peer, &name, std::nullopt);
}

bool AccessPolicy::allowsCall(const PeerIdentity& peer, const std::u16string& name,
                              uint32_t code) const {
  if (open_ || peer.uid == 0) return true;
  return decide(PolicyAction::kCall, peer, &name, code);
}

bool AccessPolicy::allowsCallToClasses(const PeerIdentity& peer, const NameClassCounts& classes,
                                       uint32_t code) const {
  if (open_ || peer.uid == 0) return true;
  // The call rules that match the caller and the code, whatever the name:
  // the first of them covering a class decides for the class.
  const std::vector<size_t>& callRules = rulesByAction_[static_cast<size_t>(PolicyAction::kCall)];
  const size_t words = callCoverage_.wordCount();
  std::vector<uint64_t> matching(words, 0);
  const uint64_t peerGroups = groupMaskOf(peer);
  for (size_t bit = 0; bit < callRules.size(); ++bit) {
    const size_t index = callRules[bit];
    if (matchesAllButName(rules_.rules[index], groupMasks_[index], peer, peerGroups, code)) {
      matching[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  for (const auto& [nameClass, count] : classes) {
    const uint64_t* covering = callCoverage_.coveringRules(nameClass);
    if (covering == nullptr) continue;  // cannot happen: the registry sorts by this policy
    for (size_t word = 0; word < words; ++word) {
      const uint64_t candidates = covering[word] & matching[word];
      if (candidates == 0) continue;
      // Words before this one had no candidates, so the lowest set bit here, isolated by
      // candidates & -candidates, is the earliest matching rule that covers the class; candidates
      // 0b1100, for example, keeps 0b0100, rule bit 2.
      if ((callAllows_[word] & (candidates & -candidates)) != 0) return true;
      break;  // the first candidate denies this class
    }
  }
  // Reached when no class has an allowing first candidate, including an empty class map, which is
  // a deny.
  return false;
}

bool AccessPolicy::allowsMonitor(const PeerIdentity& peer, const std::u16string& name) const {
  // Root is tested before open_, so under the open policy only root may monitor.
  if (peer.uid == 0) return true;
  if (open_) return false;
  return decide(PolicyAction::kMonitor, peer, name.empty() ? nullptr : &name, std::nullopt);
}

bool AccessPolicy::allowsMonitorOf(const PeerIdentity& peer,
                                   const std::vector<std::u16string>& names) const {
  if (names.empty()) return allowsMonitor(peer, u"");
  return std::all_of(names.begin(), names.end(),
                     [&](const std::u16string& name) { return allowsMonitor(peer, name); });
}

std::optional<uid_t> AccessPolicy::reservedFor(const std::u16string& name) const {
  for (const NameReservation& reservation : rules_.reservations) {
    // Reservations are tried in order, so the first covering one names the owner.
    if (reservation.names.covers(name)) return reservation.user;
  }
  return std::nullopt;
}

bool AccessPolicy::decide(PolicyAction action, const PeerIdentity& peer, const std::u16string* name,
                          std::optional<uint32_t> code) const {
  const uint64_t peerGroups = groupMaskOf(peer);
  for (const size_t index : rulesByAction_[static_cast<size_t>(action)]) {
    const PolicyRule& rule = rules_.rules[index];
    if (!matchesAllButName(rule, groupMasks_[index], peer, peerGroups, code)) continue;
    if (name == nullptr) {
      // With a null name only a matching rule that covers every name can allow.
      if (rule.names.everyName) return rule.allow;
      // Everything includes the names a deny covers, and an allow for some
      // names grants nothing about the rest.
      if (!rule.allow) return false;
      continue;
    }
    if (rule.names.covers(*name)) return rule.allow;
  }
  return false;
}

}  // namespace quorvel::manager
