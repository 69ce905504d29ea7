// kTransactionReply, through the dispatcher: the answer goes to the caller
// still waiting for it, and to nobody else.
#include <gtest/gtest.h>

#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

TEST_F(DispatcherTest, TimesOutACallAtItsDeadlineAndDropsTheLateReply) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 5, handle);
  const uint32_t serial = forwardedSerial();
  ASSERT_EQ(dispatcher_.nextDeadline(), now_ + kCallTimeout);
  dispatcher_.expireDeadlines(now_ + kCallTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(transport_.take(kCaller).empty());
  dispatcher_.expireDeadlines(now_ + kCallTimeout);
  expectInvokeReply(kCaller, 5, kTimedOut);
  EXPECT_GT(dispatcher_.nextDeadline(), now_ + kCallTimeout);
  replyFromService(serial, kOk, {1});
  EXPECT_TRUE(transport_.take(kCaller).empty());
  EXPECT_TRUE(transport_.closed.empty());
}

TEST_F(DispatcherTest, DropsTheReplyForACallerThatWentAway) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 1, handle);
  const uint32_t serial = forwardedSerial();
  dispatcher_.peerClosed(kCaller);
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  replyFromService(serial, kOk, {1});
  EXPECT_TRUE(transport_.sent[kCaller].empty());
  EXPECT_TRUE(transport_.closed.empty());
}

TEST_F(DispatcherTest, IgnoresAReplyFromAConnectionThatWasNotAsked) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 1, handle);
  const uint32_t serial = forwardedSerial();
  replyFromService(serial, kOk, {6, 6, 6}, kSecondCaller);
  EXPECT_TRUE(transport_.take(kCaller).empty());
  replyFromService(serial, kOk, {1});
  expectInvokeReply(kCaller, 1, kOk, {1});
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
