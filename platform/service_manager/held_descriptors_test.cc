/*
 * Tests the per-user and total limits of DescriptorAccount, and that a DescriptorCharge gives back
 * its count wherever it ends up.
 */
#include "service_manager/held_descriptors.h"

#include <gtest/gtest.h>

namespace quorvel::manager {
namespace {

TEST(DescriptorAccount, HoldsEachUserToItsQuotaAndEveryoneToTheTotal) {
  DescriptorAccount account(/*perUid=*/3, /*total=*/5);
  EXPECT_TRUE(account.charge(1000, 3));
  EXPECT_FALSE(account.charge(1000, 1));  // past its quota
  EXPECT_TRUE(account.charge(0, 2));      // root has none, but counts
  EXPECT_FALSE(account.charge(0, 1));     // past the total
  // Uid 1001 holds nothing, yet 3 + 2 = 5 already meets the total.
  EXPECT_FALSE(account.charge(1001, 1));
  account.release(1000, 2);
  // After releasing 2, 3 are held, so 1001's 2 fits the total of 5.
  EXPECT_TRUE(account.charge(1001, 2));
  EXPECT_EQ(account.heldBy(1000), 1u);
  EXPECT_EQ(account.held(), 5u);
}

TEST(DescriptorCharge, GivesBackWhatItHoldsWhereverItWasSplitOrMoved) {
  DescriptorAccount account(10, 10);
  ASSERT_TRUE(account.charge(7, 6));
  {
    DescriptorCharge waiting(&account, 7, 6);
    DescriptorCharge frame = waiting.split(4);
    EXPECT_EQ(waiting.count(), 2u);
    DescriptorCharge moved = std::move(frame);
    EXPECT_EQ(frame.count(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    moved.reset();
    EXPECT_EQ(account.heldBy(7), 2u);
    // grow(1) takes on the charge made just after, so leaving the scope releases 2 + 1 = 3 and the
    // account holds none.
    waiting.grow(1);
    ASSERT_TRUE(account.charge(7, 1));
  }
  EXPECT_EQ(account.held(), 0u);
}

}  // namespace
}  // namespace quorvel::manager
