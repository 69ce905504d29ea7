/*
 * Checks CallMonitors' attach limits directly and, through a Dispatcher fed raw frames, how the
 * name count of a monitor request is judged. The first test fills the slots with non-root users up
 * to the root reserve and shows root taking the last two. The fixture connects one peer, completes
 * the hello and discards its reply, so each test sees only the reply to its own request.
 */
#include "service_manager/call_monitors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_manager/dispatcher.h"
#include "testing/recording_transport.h"

namespace quorvel::manager {
namespace {

using testing::makeFrame;
using testing::RecordingTransport;
using testing::statusOf;
using wire::FrameKind;

TEST(CallMonitors, AUserGetsFourMonitorsAndRootKeepsTheLastSlots) {
  const Registry registry{NameLimits{16}};
  RecordingTransport transport;
  CallMonitors monitors(registry, transport, MonitorLimits{});  // 32 slots, 2 kept for root
  ConnectionId next = 1;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(monitors.attach(next++, 1000, {}), kOk);
  // The fifth monitor of uid 1000 hits the per-user cap of four.
  EXPECT_EQ(monitors.attach(next++, 1000, {}), kLimitReached);
  // Others fill the slots up to the two kept for root.
  for (uid_t uid = 1001; next <= 31; ++uid) {
    for (int i = 0; i < 4 && next <= 31; ++i) ASSERT_EQ(monitors.attach(next++, uid, {}), kOk);
  }
  // With 30 of 32 taken, a non-root uid counts the two root slots as taken too.
  EXPECT_EQ(monitors.attach(next++, 2000, {}), kLimitReached);
  EXPECT_EQ(monitors.attach(next++, 0, {}), kOk);
  EXPECT_EQ(monitors.attach(next++, 0, {}), kOk);
  // All 32 slots are taken, so root is refused as well.
  EXPECT_EQ(monitors.attach(next++, 0, {}), kLimitReached);
}

class MonitorRequestTest : public ::testing::Test {
 protected:
  static constexpr ConnectionId kMonitor = 30;

  MonitorRequestTest() : dispatcher_(DispatcherLimits{}, transport_, log_) {
    dispatcher_.peerConnected(kMonitor, {150, 0}, now_);  // root: allowed to watch
    send(makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
    // Discards the reply to the hello.
    transport_.take(kMonitor);
  }

  void send(const std::vector<uint8_t>& bytes) {
    dispatcher_.bytesReceived(kMonitor, bytes.data(), bytes.size(), now_);
  }

  std::string logText_;
  DaemonLog log_{true, &logText_};
  RecordingTransport transport_;
  Dispatcher dispatcher_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(MonitorRequestTest, SixtyFourNamesAreWatched) {
  send(makeFrame(FrameKind::kMonitor, 9, [](auto& w) {
    w.u32(64);
    // i % 26 repeats letters, so the 64 names hold only 26 distinct strings; the count sent is
    // still 64.
    for (int i = 0; i < 64; ++i) w.string(u"name" + std::u16string(1, u'A' + i % 26) + u"x");
  }));
  const std::vector<InboundFrame> replies = transport_.take(kMonitor);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(statusOf(replies[0]), kOk);
  EXPECT_TRUE(dispatcher_.isMonitor(kMonitor));
}

TEST_F(MonitorRequestTest, SixtyFiveNamesAreRefusedBeforeAnyIsRead) {
  // Each "name" is a length no string could have: reading even one would
  // make the request malformed and close the peer.
  send(makeFrame(FrameKind::kMonitor, 9, [](auto& w) {
    w.u32(65);
    for (int i = 0; i < 65; ++i) w.u32(0xFFFFFFFF);
  }));
  const std::vector<InboundFrame> replies = transport_.take(kMonitor);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].header.kind, FrameKind::kMonitorReply);
  EXPECT_EQ(statusOf(replies[0]), kBadValue);
  // Refused with a status reply rather than treated as malformed: the connection stays open.
  EXPECT_EQ(transport_.closed.count(kMonitor), 0u);
  EXPECT_FALSE(dispatcher_.isMonitor(kMonitor));
}

}  // namespace
}  // namespace quorvel::manager
