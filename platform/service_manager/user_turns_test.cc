#include "service_manager/user_turns.h"

#include <gtest/gtest.h>

namespace quorvel::manager {
namespace {

TEST(UserTurnsTest, AUserWaitsForTheNextPassOnceItsShareIsSpent) {
  UserTurns turns(100);
  turns.charge(65534, 60);
  EXPECT_TRUE(turns.mayRun(65534));
  turns.charge(65534, 40);
  EXPECT_FALSE(turns.mayRun(65534));
  // Others are not held back by it, and a new pass restores it.
  EXPECT_TRUE(turns.mayRun(0));
  EXPECT_TRUE(turns.mayRun(65533));
  turns.newPass();
  EXPECT_TRUE(turns.mayRun(65534));
}

}  // namespace
}  // namespace quorvel::manager
