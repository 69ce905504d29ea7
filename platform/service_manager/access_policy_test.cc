/*
 * Checks AccessPolicy against hand-built rule lists. A table of cases runs each through the public
 * check for its action on one shared example policy. A second policy with more than 64 call rules
 * compares allowsCallToClasses against allowsCall applied name by name over every subset of a name
 * list. A last test covers the open policy built without rules.
 */
#include "service_manager/access_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/ipc/ibinder.h"

namespace quorvel::manager {
namespace {

constexpr uid_t kWeatherUser = 1001;
constexpr gid_t kStaff = 50;

// Each pair is a pattern and whether it is a prefix; everyName is cleared so only the listed
// patterns cover names.
NamePatterns namesOf(std::initializer_list<std::pair<const char16_t*, bool>> patterns) {
  NamePatterns names;
  names.everyName = false;
  for (const auto& [text, isPrefix] : patterns) names.patterns.push_back({text, isPrefix});
  return names;
}

// The rule gets exactly one action; with no names passed it keeps default patterns, which the
// monitor cases for users 1004 and 1006 expect to cover every name.
PolicyRule rule(bool allow, PolicyAction action, NamePatterns names = {}) {
  PolicyRule made;
  made.allow = allow;
  made.actions[static_cast<size_t>(action)] = true;
  made.names = std::move(names);
  return made;
}

// One policy for the whole table; each case names the rule it exercises.
AccessPolicy examplePolicy() {
  PolicyRules rules;
  rules.reservations.push_back({kWeatherUser, namesOf({{u"weather", false}, {u"weather.", true}})});
  // This deny for code 2 comes first and names no users or groups, so it stops code 2 on settings
  // for everyone but root before weatherCalls is tried.
  PolicyRule denyPut = rule(false, PolicyAction::kCall, namesOf({{u"settings", false}}));
  denyPut.codes = {2};
  rules.rules.push_back(denyPut);
  PolicyRule weatherCalls = rule(true, PolicyAction::kCall, namesOf({{u"settings", false}}));
  weatherCalls.users = {kWeatherUser};
  rules.rules.push_back(weatherCalls);
  PolicyRule staffRegisters = rule(true, PolicyAction::kRegister, namesOf({{u"staff.", true}}));
  staffRegisters.groups = {kStaff};
  rules.rules.push_back(staffRegisters);
  PolicyRule exact = rule(true, PolicyAction::kRegister, namesOf({{u"exact", false}}));
  exact.users = {1002};
  rules.rules.push_back(exact);
  // No names, group 60 and code 7: calls to any name, the reserved weather included, since
  // reservations only bear on register and replace.
  PolicyRule groupCalls = rule(true, PolicyAction::kCall);
  groupCalls.groups = {60};
  groupCalls.codes = {7};
  rules.rules.push_back(groupCalls);
  PolicyRule watchStaff = rule(true, PolicyAction::kMonitor, namesOf({{u"staff.", true}}));
  watchStaff.users = {1003};
  rules.rules.push_back(watchStaff);
  PolicyRule watchAll = rule(true, PolicyAction::kMonitor);
  watchAll.users = {1004};
  rules.rules.push_back(watchAll);
  PolicyRule hideSecrets = rule(false, PolicyAction::kMonitor, namesOf({{u"secret.", true}}));
  hideSecrets.users = {1006};
  rules.rules.push_back(hideSecrets);
  PolicyRule watchTheRest = rule(true, PolicyAction::kMonitor);
  watchTheRest.users = {1006};
  rules.rules.push_back(watchTheRest);
  return AccessPolicy(std::move(rules));
}

struct Case {
  const char* what;
  PeerIdentity peer;
  PolicyAction action;
  std::u16string name;
  uint32_t code;
  bool allowed;
};

bool decide(const AccessPolicy& policy, const Case& test) {
  switch (test.action) {
    case PolicyAction::kRegister:
      return policy.allowsRegister(test.peer, test.name);
    case PolicyAction::kCall:
      return policy.allowsCall(test.peer, test.name, test.code);
    case PolicyAction::kMonitor:
      return policy.allowsMonitor(test.peer, test.name);
    case PolicyAction::kReplace:
      return policy.allowsReplace(test.peer, test.name);
  }
  return false;
}

PeerIdentity user(uid_t uid, gid_t gid = 0, std::vector<gid_t> groups = {}) {
  // A gid of 0 defaults to the uid, so user(1005) has primary group 1005 and user(0) group 0.
  return {1, uid, gid == 0 ? uid : gid, std::move(groups)};
}

TEST(AccessPolicy, TheFirstMatchingRuleDecidesAndNoMatchDenies) {
  const AccessPolicy policy = examplePolicy();
  using A = PolicyAction;
  // Traced: the weather user calling settings with code 2 stops at denyPut; with code 1 denyPut's
  // codes do not match and weatherCalls allows. User 1003 asking for every name passes over
  // watchStaff, an allow for some names only, and no later rule matches, so it is denied. User
  // 1006 hits hideSecrets, a deny for some names, and is refused at once.
  const Case cases[] = {
      {"a deny before an allow wins", user(kWeatherUser), A::kCall, u"settings", 2, false},
      {"the allow after it", user(kWeatherUser), A::kCall, u"settings", 1, true},
      {"no rule for this user", user(1005), A::kCall, u"settings", 1, false},
      {"the interface query follows the rules like any code", user(1005), A::kCall, u"settings",
       kQueryInterfaceCode, false},
      {"and is allowed by them like any code", user(kWeatherUser), A::kCall, u"settings",
       kQueryInterfaceCode, true},
      {"root calls anything", user(0), A::kCall, u"settings", 2, true},
      {"a listed code", user(1005, 60), A::kCall, u"anything", 7, true},
      {"a code not listed", user(1005, 60), A::kCall, u"anything", 8, false},
      {"calls to a reserved name follow the rules", user(1005, 60), A::kCall, u"weather", 7, true},
      {"primary group", user(1005, kStaff), A::kRegister, u"staff.a", 0, true},
      {"supplementary group", user(1005, 1005, {9, kStaff}), A::kRegister, u"staff.a", 0, true},
      {"no such group", user(1005, 1005, {9}), A::kRegister, u"staff.a", 0, false},
      {"a prefix does not cover its stem", user(1005, kStaff), A::kRegister, u"staff", 0, false},
      {"an exact name", user(1002), A::kRegister, u"exact", 0, true},
      {"an exact name is not a prefix", user(1002), A::kRegister, u"exact.more", 0, false},
      {"root registers what is not reserved", user(0), A::kRegister, u"other", 0, true},
      {"a reserved name needs no rule for its user", user(kWeatherUser), A::kRegister,
       u"weather.today", 0, true},
      {"a reserved name is refused to root", user(0), A::kRegister, u"weather", 0, false},
      {"and to everyone else", user(1005, kStaff), A::kRegister, u"weather", 0, false},
      {"monitoring a covered name", user(1003), A::kMonitor, u"staff.a", 0, true},
      {"monitoring everything needs every name", user(1003), A::kMonitor, u"", 0, false},
      {"a rule for every name", user(1004), A::kMonitor, u"", 0, true},
      {"no monitor rule", user(1005), A::kMonitor, u"staff.a", 0, false},
      {"a name a deny covers", user(1006), A::kMonitor, u"secret.x", 0, false},
      {"a name the allow after that deny covers", user(1006), A::kMonitor, u"public", 0, true},
      {"everything includes what the deny covers", user(1006), A::kMonitor, u"", 0, false},
      {"root monitors everything", user(0), A::kMonitor, u"", 0, true},
  };
  for (const Case& test : cases) EXPECT_EQ(decide(policy, test), test.allowed) << test.what;
  // weatherman is neither the exact name weather nor under the prefix weather., so no reservation
  // holds it.
  EXPECT_EQ(policy.reservedFor(u"weather.x"), kWeatherUser);
  EXPECT_EQ(policy.reservedFor(u"weatherman"), std::nullopt);
}

// The classes of an object's names, as a registry keeps them.
NameClassCounts classesOf(const AccessPolicy& policy, const std::vector<std::u16string>& names) {
  NameClassCounts classes;
  for (const std::u16string& name : names) ++classes[policy.callClassOf(name)];
  return classes;
}

TEST(AccessPolicy, ACallToAnObjectIsAllowedWhenAnyOfItsNamesAllowsIt) {
  const AccessPolicy policy = examplePolicy();
  const NameClassCounts both = classesOf(policy, {u"other", u"settings"});
  // Code 1 is allowed through settings by weatherCalls, although other has no rule for this user.
  EXPECT_TRUE(policy.allowsCallToClasses(user(kWeatherUser), both, 1));
  // Code 2 fails on both names: denyPut stops settings, and groupCalls, the only call rule
  // covering other, needs group 60 and code 7.
  EXPECT_FALSE(policy.allowsCallToClasses(user(kWeatherUser), both, 2));
  EXPECT_FALSE(policy.allowsCallToClasses(user(kWeatherUser), classesOf(policy, {u"other"}), 1));
}

// Deny and allow rules at both ends of a policy with more than 64 call rules.
AccessPolicy manyCallRules() {
  PolicyRules rules;
  PolicyRule denySecret = rule(false, PolicyAction::kCall, namesOf({{u"svc.secret", false}}));
  denySecret.codes = {2};
  rules.rules.push_back(denySecret);
  PolicyRule serviceUsers = rule(true, PolicyAction::kCall, namesOf({{u"svc.", true}}));
  serviceUsers.users = {1001};
  rules.rules.push_back(serviceUsers);
  // Call rules are numbered without it: denySecret 0, serviceUsers 1, fillers 2 to 65, the
  // svc.admin. deny 66, tool 67, anyName 68 and late 69, so the last four sit in the second word.
  rules.rules.push_back(rule(true, PolicyAction::kRegister));  // takes no call rule's place
  // The fillers are users 3000 to 3063; peer 3063 gets the last filler, bit 65, which lies in the
  // second word.
  for (uid_t filler = 0; filler < 64; ++filler) {
    PolicyRule other = rule(true, PolicyAction::kCall, namesOf({{u"svc.a", false}}));
    other.users = {3000 + filler};
    rules.rules.push_back(other);
  }
  rules.rules.push_back(rule(false, PolicyAction::kCall, namesOf({{u"svc.admin.", true}})));
  PolicyRule tool = rule(true, PolicyAction::kCall, namesOf({{u"svc.admin.tool", false}}));
  tool.groups = {60};
  rules.rules.push_back(tool);
  PolicyRule anyName = rule(true, PolicyAction::kCall);
  anyName.users = {1002};
  anyName.codes = {7};
  rules.rules.push_back(anyName);
  PolicyRule late = rule(true, PolicyAction::kCall, namesOf({{u"other", false}, {u"svc.", true}}));
  late.users = {1003};
  rules.rules.push_back(late);
  return AccessPolicy(std::move(rules));
}

TEST(AccessPolicy, ACallToAnObjectIsDecidedAsItsNamesOneByOneWouldDecideIt) {
  const AccessPolicy policy = manyCallRules();
  const std::vector<std::u16string> names = {u"svc.secret",     u"svc.a", u"svc.admin.x",
                                             u"svc.admin.tool", u"other", u"nothing"};
  // user(1004, 60) is in group 60 for tool, and user(0) shows root allowed for every combination.
  const PeerIdentity peers[] = {user(1001), user(1002), user(1003), user(1004, 60),
                                user(1005), user(3063), user(0)};
  const uint32_t codes[] = {1, 2, 7, kQueryInterfaceCode};
  size_t allowed = 0;
  size_t denied = 0;
  // Subsets 1 to 63 pick every non-empty combination of the six names; with 7 peers and 4 codes
  // that makes 1764 comparisons.
  for (uint32_t subset = 1; subset < (1u << names.size()); ++subset) {
    std::vector<std::u16string> objectNames;
    for (size_t index = 0; index < names.size(); ++index) {
      if ((subset >> index) & 1) objectNames.push_back(names[index]);
    }
    const NameClassCounts classes = classesOf(policy, objectNames);
    for (const PeerIdentity& peer : peers) {
      for (const uint32_t code : codes) {
        // The expected answer: allowed when allowsCall allows any one of the names.
        const bool byName = std::any_of(
            objectNames.begin(), objectNames.end(),
            [&](const std::u16string& name) { return policy.allowsCall(peer, name, code); });
        EXPECT_EQ(policy.allowsCallToClasses(peer, classes, code), byName)
            << "names " << subset << ", uid " << peer.uid << ", code " << code;
        ++(byName ? allowed : denied);
      }
    }
  }
  // Both answers are well represented, so the comparison means something.
  EXPECT_GT(allowed, 500u);
  EXPECT_GT(denied, 500u);
}

TEST(AccessPolicy, WithoutAFileEveryoneRegistersAndCallsAndOnlyRootMonitors) {
  const AccessPolicy open;
  EXPECT_TRUE(open.isOpen());
  // The open policy answers before reservations are consulted, so weather is free to any user.
  EXPECT_TRUE(open.allowsRegister(user(1005), u"weather"));
  EXPECT_TRUE(open.allowsCall(user(1005), u"settings", 2));
  // Monitoring is the one action the open policy keeps to root.
  EXPECT_FALSE(open.allowsMonitor(user(1005), u"settings"));
  EXPECT_TRUE(open.allowsMonitor(user(0), u""));
}

}  // namespace
}  // namespace quorvel::manager
