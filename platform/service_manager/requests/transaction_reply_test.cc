// kTransactionReply, through the dispatcher: the answer goes to the caller
// still waiting for it, and to nobody else.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

// Nothing expires one millisecond before kCallTimeout. At exactly the deadline the caller gets
// kTimedOut, and the service's late reply is then dropped without closing anything.
TEST_F(DispatcherTest, TimesOutACallAtItsDeadlineAndDropsTheLateReply) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 5, handle);
  const uint32_t serial = forwardedSerial();
  ASSERT_EQ(dispatcher_.nextDeadline(), now_ + kCallTimeout);
  dispatcher_.expireDeadlines(now_ + kCallTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(transport_.take(kCaller).empty());
  dispatcher_.expireDeadlines(now_ + kCallTimeout);
  expectInvokeReply(kCaller, 5, kTimedOut);
  // With its only call gone, the next deadline lies past the expired one.
  EXPECT_GT(dispatcher_.nextDeadline(), now_ + kCallTimeout);
  replyFromService(serial, kOk, {1});
  EXPECT_TRUE(transport_.take(kCaller).empty());
  EXPECT_TRUE(transport_.closed.empty());
}

TEST_F(DispatcherTest, TimesOutCallsInTheOrderTheyWereMadeNeverOneBeforeAnEarlierOne) {
  using std::chrono::milliseconds;
  const uint64_t handle = serveAlpha();
  const Clock::time_point start = now_;
  invoke(kCaller, 1, handle);
  now_ = start + milliseconds(10);
  invoke(kCaller, 2, handle);
  // Call 3 is made at start+5, after call 2 at start+10. Its deadline is raised to
  // start+10+kCallTimeout, so the first expiry ends only call 1, and the second ends calls 2 and 3
  // together, in order.
  now_ = start + milliseconds(5);  // a clock read a little older than the last call's
  invoke(kCaller, 3, handle);
  EXPECT_EQ(transport_.take(kService).size(), 3u);
  dispatcher_.expireDeadlines(start + kCallTimeout);
  expectInvokeReply(kCaller, 1, kTimedOut);
  // The third call's deadline is lifted to the second's rather than come before it.
  ASSERT_EQ(dispatcher_.nextDeadline(), start + milliseconds(10) + kCallTimeout);
  dispatcher_.expireDeadlines(start + milliseconds(10) + kCallTimeout);
  std::vector<uint32_t> timedOut;
  for (const InboundFrame& reply : transport_.take(kCaller)) {
    EXPECT_EQ(statusOf(reply), kTimedOut);
    timedOut.push_back(reply.header.serial);
  }
  EXPECT_EQ(timedOut, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
}

TEST_F(DispatcherTest, DropsTheReplyForACallerThatWentAway) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 1, handle);
  const uint32_t serial = forwardedSerial();
  // Closing the caller removes its pending call, so the service's reply finds nothing.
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
  // A reply with the right serial from the wrong connection is ignored. The call stays pending
  // until the real service answers.
  replyFromService(serial, kOk, {6, 6, 6}, kSecondCaller);
  EXPECT_TRUE(transport_.take(kCaller).empty());
  replyFromService(serial, kOk, {1});
  expectInvokeReply(kCaller, 1, kOk, {1});
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
