#include "service_manager/name_takeover.h"

#include <gtest/gtest.h>

#include <utility>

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
  const AccessPolicy open;
  ASSERT_TRUE(open.isOpen());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const PeerIdentity registrant{100, test.registrant, test.registrant};
    EXPECT_EQ(replacementFor(open, registrant, u"alpha", test.holder), test.expected);
  }
}

TEST(NameTakeover, LetsWhoeverThePolicyFileLetsRegisterTheNameReplaceWhateverTheHoldersUser) {
  PolicyRules rules;
  PolicyRule registers;
  registers.allow = true;
  registers.actions[static_cast<size_t>(PolicyAction::kRegister)] = true;
  registers.users = {1001};
  rules.rules.push_back(registers);
  NameReservation reservation;
  reservation.user = 1000;
  reservation.names.everyName = false;
  reservation.names.patterns.push_back({u"reserved", false});
  rules.reservations.push_back(reservation);
  const AccessPolicy policy(std::move(rules));
  struct Case {
    const char* what;
    uid_t registrant;
    const char16_t* name;
    Replacement expected;
  };
  const Case cases[] = {
      {"allowed, over another user", 1001, u"alpha", Replacement::kPermitted},
      {"not allowed, though the holder's own user", 1000, u"alpha", Replacement::kForbidden},
      {"root", 0, u"alpha", Replacement::kPermitted},
      {"root, over a name reserved for another user", 0, u"reserved", Replacement::kForbidden},
      {"the user a name is reserved for", 1000, u"reserved", Replacement::kPermitted},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const PeerIdentity registrant{100, test.registrant, test.registrant};
    EXPECT_EQ(replacementFor(policy, registrant, test.name, 1000), test.expected);
  }
}

}  // namespace
}  // namespace quorvel::manager
