/*
 * Checks that a user stops once its charges reach the budget, that others run meanwhile, and that
 * newPass() restores everyone. It also checks that root is charged under its own key, apart from
 * uid 1, and that a pass with many users leaves no charge behind.
 */
#include "service_manager/user_turns.h"

#include <gtest/gtest.h>

namespace quorvel::manager {
namespace {

TEST(UserTurnsTest, AUserWaitsForTheNextPassOnceItsShareIsSpent) {
  UserTurns turns(100);
  turns.charge(65534, 60);
  EXPECT_TRUE(turns.mayRun(65534));
  turns.charge(65534, 40);
  // 60 + 40 reaches the budget of 100, and mayRun() needs strictly less than the budget.
  EXPECT_FALSE(turns.mayRun(65534));
  // Others are not held back by it, and a new pass restores it.
  EXPECT_TRUE(turns.mayRun(0));
  EXPECT_TRUE(turns.mayRun(65533));
  turns.newPass();
  EXPECT_TRUE(turns.mayRun(65534));
}

TEST(UserTurnsTest, RootIsCountedLikeAnyUserAndAPassOfManyUsersLeavesNoShareBehind) {
  UserTurns turns(100);
  turns.charge(0, 100);
  EXPECT_FALSE(turns.mayRun(0));
  // Root is stored under key 1 and uid 1 under key 2, so charging root leaves uid 1 free.
  EXPECT_TRUE(turns.mayRun(1));
  for (uid_t uid = 1; uid <= 1000; ++uid) turns.charge(uid, 100);
  EXPECT_FALSE(turns.mayRun(1000));
  // Two passes after 1001 entries show that clearing, then shrinking, leaves every user with a
  // whole budget.
  for (int pass = 0; pass < 2; ++pass) {
    turns.newPass();
    for (uid_t uid = 0; uid <= 1000; ++uid) ASSERT_TRUE(turns.mayRun(uid)) << uid;
  }
  turns.charge(7, 99);
  EXPECT_TRUE(turns.mayRun(7));
  turns.charge(7, 1);
  EXPECT_FALSE(turns.mayRun(7));
}

}  // namespace
}  // namespace quorvel::manager
