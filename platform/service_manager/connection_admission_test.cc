// Connection admission and deadlines, through the dispatcher: the hello
// deadline, the frame deadline, the idle rule and the hello cap.
#include <gtest/gtest.h>

#include <set>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

TEST_F(DispatcherTest, DropsAConnectionThatMissesItsHelloDeadline) {
  dispatcher_.peerConnected(60, {600, 1000}, now_);
  EXPECT_EQ(dispatcher_.nextDeadline(), now_ + kHelloTimeout);
  dispatcher_.expireDeadlines(now_ + kHelloTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(transport_.closed.empty());
  dispatcher_.expireDeadlines(now_ + kHelloTimeout);
  expectDroppedWith(transport_, 60, kTimedOut);
  EXPECT_EQ(transport_.closed, std::set<ConnectionId>{60});
  EXPECT_TRUE(contains(logText_, "dropped pid 600, uid 1000: no hello within 2000 ms\n"));
}

TEST_F(DispatcherTest, DropsAConnectionWhoseFrameStaysIncompletePastItsDeadline) {
  const auto frame = makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"alpha"); });
  const Clock::time_point started = now_ + std::chrono::seconds(1);
  dispatcher_.bytesReceived(kCaller, frame.data(), frame.size() - 1, started);
  EXPECT_GT(dispatcher_.bufferedInput(kCaller), 0u);
  dispatcher_.expireDeadlines(started + kFrameTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(transport_.closed.empty());
  dispatcher_.expireDeadlines(started + kFrameTimeout);
  expectDroppedWith(transport_, kCaller, kTimedOut);
  EXPECT_TRUE(
      contains(logText_, "dropped pid 101, uid 1001: frame still incomplete after 5000 ms\n"));
}

TEST_F(DispatcherTest, DropsOnlyIdleConnectionsWithoutNamesHandlesOrCalls) {
  const uint64_t handle = serveAlpha();
  constexpr ConnectionId kSilent = 23;
  connect(kSilent, {103, 1003});
  now_ += kIdleTimeout - std::chrono::milliseconds(500);
  // In flight across the idle deadline, from a connection that never looked
  // the object up.
  invoke(kSecondCaller, 1, handle);
  ASSERT_EQ(transport_.take(kService).size(), 1u);
  // Every deadline is taken, judged and moved on in one pass.
  dispatcher_.expireDeadlines(now_ + std::chrono::milliseconds(500));
  EXPECT_EQ(transport_.closed, std::set<ConnectionId>{kSilent});
  expectDroppedWith(transport_, kSilent, kTimedOut);
  EXPECT_TRUE(contains(
      logText_, "dropped pid 103, uid 1003: idle for 60000 ms without names, handles or calls\n"));
  // Still idle-checked later: the call ends and that caller falls silent; the
  // caller holding a handle and the service stay.
  dispatcher_.expireDeadlines(now_ + 2 * kIdleTimeout + std::chrono::seconds(1));
  EXPECT_EQ(transport_.closed.count(kSecondCaller), 1u);
  EXPECT_EQ(transport_.closed.count(kCaller), 0u);
  EXPECT_EQ(transport_.closed.count(kService), 0u);
}

TEST_F(DispatcherTest, MakesRoomInTheHelloCapAtTheExpenseOfTheUserHoldingMostOfIt) {
  for (ConnectionId connection = 60; connection < 60 + kMaxInHello; ++connection) {
    dispatcher_.peerConnected(connection, {600, 1000}, now_);
  }
  dispatcher_.peerConnected(70, {700, 1000}, now_ + std::chrono::milliseconds(50));
  expectDroppedWith(transport_, 70, kLimitReached);
  dispatcher_.peerConnected(71, {710, 1000}, now_ + std::chrono::milliseconds(200));
  expectDroppedWith(transport_, 60, kLimitReached);
  EXPECT_EQ(transport_.closed, (std::set<ConnectionId>{60, 70}));
  // Greeting frees a place.
  send(61, makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  transport_.take(61);
  dispatcher_.peerConnected(72, {720, 1000}, now_ + std::chrono::milliseconds(200));
  EXPECT_EQ(transport_.closed, (std::set<ConnectionId>{60, 70}));
  // Another user is never the one kept out, however fresh the flood.
  dispatcher_.peerConnected(73, {730, 2000}, now_ + std::chrono::milliseconds(210));
  expectDroppedWith(transport_, 62, kLimitReached);
  EXPECT_EQ(transport_.closed, (std::set<ConnectionId>{60, 62, 70}));
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
