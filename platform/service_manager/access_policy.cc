#include "service_manager/access_policy.h"

#include <algorithm>
#include <utility>

#include "quorvel/ipc/ibinder.h"

namespace quorvel::manager {
namespace {

template <typename Id>
bool listed(const std::vector<Id>& ids, Id id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool appliesTo(const PolicyRule& rule, const PeerIdentity& peer) {
  if (rule.users.empty() && rule.groups.empty()) return true;
  if (listed(rule.users, peer.uid) || listed(rule.groups, peer.gid)) return true;
  return std::any_of(peer.groups.begin(), peer.groups.end(),
                     [&](gid_t group) { return listed(rule.groups, group); });
}

}  // namespace

bool NamePatterns::covers(const std::u16string& name) const {
  if (everyName) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const Pattern& pattern) {
    return pattern.isPrefix ? name.starts_with(pattern.text) : name == pattern.text;
  });
}

AccessPolicy::AccessPolicy(PolicyRules rules) : open_(false), rules_(std::move(rules)) {
  for (size_t index = 0; index < rules_.rules.size(); ++index) {
    for (size_t action = 0; action < kPolicyActionCount; ++action) {
      if (rules_.rules[index].actions[action]) rulesByAction_[action].push_back(index);
    }
  }
}

bool AccessPolicy::allowsRegister(const PeerIdentity& peer, const std::u16string& name) const {
  if (open_) return true;
  if (const std::optional<uid_t> owner = reservedFor(name)) return *owner == peer.uid;
  return peer.uid == 0 || decide(PolicyAction::kRegister, peer, &name, std::nullopt);
}

bool AccessPolicy::allowsCall(const PeerIdentity& peer, const std::u16string& name,
                              uint32_t code) const {
  if (open_ || peer.uid == 0 || code == kQueryInterfaceCode) return true;
  return decide(PolicyAction::kCall, peer, &name, code);
}

bool AccessPolicy::allowsCallToObject(const PeerIdentity& peer, const ObjectNames& names,
                                      uint32_t code) const {
  if (open_ || peer.uid == 0 || code == kQueryInterfaceCode) return true;
  return std::any_of(names.begin(), names.end(), [&](const std::u16string& name) {
    return decide(PolicyAction::kCall, peer, &name, code);
  });
}

bool AccessPolicy::allowsMonitor(const PeerIdentity& peer, const std::u16string& name) const {
  if (peer.uid == 0) return true;
  if (open_) return false;
  return decide(PolicyAction::kMonitor, peer, name.empty() ? nullptr : &name, std::nullopt);
}

std::optional<uid_t> AccessPolicy::reservedFor(const std::u16string& name) const {
  for (const NameReservation& reservation : rules_.reservations) {
    if (reservation.names.covers(name)) return reservation.user;
  }
  return std::nullopt;
}

bool AccessPolicy::decide(PolicyAction action, const PeerIdentity& peer, const std::u16string* name,
                          std::optional<uint32_t> code) const {
  for (const size_t index : rulesByAction_[static_cast<size_t>(action)]) {
    const PolicyRule& rule = rules_.rules[index];
    if (!appliesTo(rule, peer)) continue;
    if (name == nullptr ? !rule.names.everyName : !rule.names.covers(*name)) continue;
    if (code && !rule.codes.empty() && !listed(rule.codes, *code)) continue;
    return rule.allow;
  }
  return false;
}

}  // namespace quorvel::manager
