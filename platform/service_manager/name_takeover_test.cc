#include "service_manager/name_takeover.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::manager
