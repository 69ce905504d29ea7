// kHello, through the dispatcher.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

// Three frames from one caller: an accepted hello, a hello with version 99 that ends the
// connection, then a lookup. Exactly three frames come back, so the lookup sent after the drop is
// never answered.
TEST_F(DispatcherTest, AnswersHelloWithItsLimitsAndFeaturesAndEndsTheConnectionOnAnotherVersion) {
  send(kCaller, makeFrame(FrameKind::kHello, 9, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  send(kCaller, makeFrame(FrameKind::kHello, 10, [](auto& w) { w.u32(99); }));
  send(kCaller, makeFrame(FrameKind::kLookup, 11, [](auto& w) { w.string(u"alpha"); }));
  const std::vector<InboundFrame> replies = transport_.take(kCaller);
  ASSERT_EQ(replies.size(), 3u);
  // Both hello replies, the refused one included, carry all four fields, and the reader must end
  // exactly after them.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].header.kind, FrameKind::kHelloReply);
    wire::PayloadReader reader(replies[i].payload.data(), replies[i].payload.size());
    int32_t status = 0;
    uint32_t timeout = 0;
    uint32_t callCap = 0;
    uint32_t features = 0;
    ASSERT_TRUE(reader.i32(&status) && reader.u32(&timeout) && reader.u32(&callCap) &&
                reader.u32(&features) && reader.atEnd());
    EXPECT_EQ(status, i == 0 ? kOk : kBadValue);
    // The timeout and call cap are the fixture's limits, echoed unchanged.
    EXPECT_EQ(timeout, 1000u);
    EXPECT_EQ(callCap, kPendingCap);
    EXPECT_EQ(features, wire::kFeatureListHandles | wire::kFeatureRetryableInvoke |
                            wire::kFeatureReplaceName | wire::kFeatureMonitor |
                            wire::kFeatureUnregister | wire::kFeatureObjects |
                            wire::kFeatureDescriptors);
  }
  // The drop is announced by a goodbye with the same status as the refused hello, and the
  // connection is closed.
  EXPECT_EQ(replies[2].header.kind, FrameKind::kGoodbye);
  EXPECT_EQ(statusOf(replies[2]), kBadValue);
  EXPECT_EQ(transport_.closed, std::set<ConnectionId>{kCaller});
  EXPECT_TRUE(contains(logText_, "dropped pid 101, uid 1001: hello with protocol version 99\n"));
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
