/*
 * Table-driven checks of replacementFor, first under the open default policy and then under a
 * built policy. Each case sets the registrant's user, the name and the holder's user, and names
 * the outcome it expects. The cases show that register permission is needed even for the holder's
 * own user. They also show that a reservation overrides both root and replace rules.
 */
#include "service_manager/name_takeover.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quorvel::manager {
namespace {

TEST(NameTakeover, LetsOnlyRootOrTheHoldersOwnUserReplaceUnderTheOpenPolicy) {
  struct Case {
    const char* what;
    uid_t registrant;
    uid_t holder;
    Replacement expected;
  };
  const Case cases[] = {
      {"the holder's user", 1000, 1000, Replacement::kPermitted},
      {"another user", 1001, 1000, Replacement::kForbidden},
      {"root over a user", 0, 1000, Replacement::kPermitted},
      {"a user over root", 1000, 0, Replacement::kForbidden},
      {"root over root", 0, 0, Replacement::kPermitted},
  };
  // A default-constructed policy is the open one; the assert guards every case below, which relies
  // on that.
  const AccessPolicy open;
  ASSERT_TRUE(open.isOpen());
  // Each case is traced by its description, so a failure names the rule it breaks.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Only the user fields come from the case; the other field is the same for every case.
    const PeerIdentity registrant{100, test.registrant, test.registrant};
    EXPECT_EQ(replacementFor(open, registrant, u"alpha", test.holder), test.expected);
  }
}

// Builds a rule for one action and one user, for every name when no patterns are given.
PolicyRule ruleFor(PolicyAction action, bool allow, uid_t user,
                   std::vector<NamePatterns::Pattern> names = {}) {
  PolicyRule made;
  made.allow = allow;
  // The actions array is indexed by the enum's value, so only the one action given is set.
  made.actions[static_cast<size_t>(action)] = true;
  made.users = {user};
  made.names.everyName = names.empty();
  made.names.patterns = std::move(names);
  return made;
}

// Users 1000 to 1003 may register every name; 1001 may also replace other
// users' names but "staff.lead", and 1003 the ones under "staff.".
AccessPolicy takeoverPolicy() {
  PolicyRules rules;
  for (uid_t user = 1000; user <= 1003; ++user) {
    rules.rules.push_back(ruleFor(PolicyAction::kRegister, true, user));
  }
  // This deny is pushed before 1001's blanket allow, and the "staff.lead" case expects Forbidden.
  // That means the deny has to sit first to win.
  rules.rules.push_back(ruleFor(PolicyAction::kReplace, false, 1001, {{u"staff.lead", false}}));
  rules.rules.push_back(ruleFor(PolicyAction::kReplace, true, 1001));
  // 1003's rule reaches names starting with "staff." ("staff.a" is permitted) but not "alpha".
  rules.rules.push_back(ruleFor(PolicyAction::kReplace, true, 1003, {{u"staff.", true}}));
  // A replace rule without the register permission gives nothing.
  rules.rules.push_back(ruleFor(PolicyAction::kReplace, true, 1004));
  // Reserving "reserved" for 1002 lets 1002 take it even from root, while root and 1001's replace
  // rule are refused on it.
  NameReservation reservation;
  reservation.user = 1002;
  reservation.names.everyName = false;
  reservation.names.patterns.push_back({u"reserved", false});
  rules.reservations.push_back(reservation);
  return AccessPolicy(std::move(rules));
}

// For example, 1000 over a name held by 1001 passes the register rule, but the uids differ and
// 1000 has no replace rule, so the result is Forbidden.
TEST(NameTakeover, WithAPolicyFileTakingAnotherUsersLiveNameNeedsAReplaceRuleToo) {
  const AccessPolicy policy = takeoverPolicy();
  struct Case {
    const char* what;
    uid_t registrant;
    const char16_t* name;
    uid_t holder;
    Replacement expected;
  };
  const Case cases[] = {
      {"the holder's own user, with only a register rule", 1000, u"alpha", 1000,
       Replacement::kPermitted},
      {"another user, with only a register rule", 1000, u"alpha", 1001, Replacement::kForbidden},
      {"another user, with a replace rule", 1001, u"alpha", 1000, Replacement::kPermitted},
      {"a deny among the replace rules comes first", 1001, u"staff.lead", 1000,
       Replacement::kForbidden},
      {"a replace rule for a prefix", 1003, u"staff.a", 1000, Replacement::kPermitted},
      {"outside that prefix", 1003, u"alpha", 1000, Replacement::kForbidden},
      {"a replace rule without a register rule", 1004, u"alpha", 1000, Replacement::kForbidden},
      {"not even the holder's own user without a register rule", 1004, u"alpha", 1004,
       Replacement::kForbidden},
      {"root", 0, u"alpha", 1000, Replacement::kPermitted},
      {"root, over a name reserved for another user", 0, u"reserved", 1000,
       Replacement::kForbidden},
      {"the user a name is reserved for, over whoever holds it", 1002, u"reserved", 0,
       Replacement::kPermitted},
      {"a replace rule does not reach a name reserved for another user", 1001, u"reserved", 1000,
       Replacement::kForbidden},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const PeerIdentity registrant{100, test.registrant, test.registrant};
    EXPECT_EQ(replacementFor(policy, registrant, test.name, test.holder), test.expected);
  }
}

}  // namespace
}  // namespace quorvel::manager
