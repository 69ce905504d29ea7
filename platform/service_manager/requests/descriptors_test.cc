// Descriptors through the dispatcher: a call's go to its service and a
// reply's to its caller, each counted against its sender until handed on; a
// call past its user's quota is refused, and a peer sending them where none
// may go is dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

constexpr uint8_t kDescriptorItem = 8;
constexpr size_t kQuota = 2;
constexpr ConnectionId kThirdCaller = 70;

DispatcherLimits descriptorLimits() {
  DispatcherLimits limits = testLimits();
  limits.maxDescriptorsPerUid = kQuota;
  return limits;
}

std::vector<UniqueFd> openDescriptors(size_t count) {
  std::vector<UniqueFd> descriptors;
  for (size_t i = 0; i < count; ++i) descriptors.emplace_back(::open("/dev/null", O_RDONLY));
  return descriptors;
}

class DescriptorsTest : public DispatcherTest {
 protected:
  DescriptorsTest() : DispatcherTest(descriptorLimits()) {}

  // A frame of kind whose parcel is count descriptor items, sent with count descriptors.
  void sendWithDescriptors(ConnectionId from, FrameKind kind, uint32_t serial, size_t count,
                           uint64_t handleOrStatus) {
    const std::vector<uint8_t> frame = makeFrame(kind, serial, [&](auto& w) {
      w.descriptorCount(count);
      if (kind == FrameKind::kTransactionReply) {
        w.i32(static_cast<int32_t>(handleOrStatus));
      } else {
        w.u64(handleOrStatus).u32(5).u32(0);
      }
      for (size_t i = 0; i < count; ++i) w.u8(kDescriptorItem);
    });
    dispatcher_.bytesReceived(from, frame.data(), frame.size(), now_, openDescriptors(count));
  }
};

TEST_F(DescriptorsTest, ACallsAndItsRepliesDescriptorsReachTheOtherSideAndAreCountedUntilThen) {
  const uint64_t handle = serveAlpha();
  sendWithDescriptors(kCaller, FrameKind::kInvoke, 9, 2, handle);
  // Queued for the service, they count for its user until it reads them.
  EXPECT_EQ(dispatcher_.descriptors().heldBy(1001), 0u);
  EXPECT_EQ(dispatcher_.descriptors().heldBy(1000), 2u);
  std::vector<InboundFrame> forwarded = transport_.take(kService);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].header.descriptorCount, 2u);
  ASSERT_EQ(forwarded[0].descriptors.size(), 2u);
  struct stat passed {};
  EXPECT_EQ(::fstat(forwarded[0].descriptors.descriptors[0].get(), &passed), 0);
  EXPECT_TRUE(S_ISCHR(passed.st_mode));
  EXPECT_EQ(dispatcher_.descriptors().held(), 0u);  // handed on

  sendWithDescriptors(kService, FrameKind::kTransactionReply, forwarded[0].header.serial, 1, kOk);
  const InboundFrame reply = onlyFrame(kCaller);
  EXPECT_EQ(reply.header.kind, FrameKind::kInvokeReply);
  EXPECT_EQ(reply.header.serial, 9u);
  EXPECT_EQ(reply.descriptors.size(), 1u);
  EXPECT_EQ(dispatcher_.descriptors().held(), 0u);
}

TEST_F(DescriptorsTest, RefusesACallPastItsUsersQuotaAndKeepsNothingOfIt) {
  const uint64_t handle = serveAlpha();
  sendWithDescriptors(kCaller, FrameKind::kInvoke, 9, kQuota + 1, handle);
  expectInvokeReply(kCaller, 9, kLimitReached);
  EXPECT_TRUE(contains(logText_,
                       "refused 3 descriptors from pid 101, uid 1001: its user holds 0 "
                       "in the daemon, its quota is 2"))
      << logText_;
  EXPECT_TRUE(transport_.take(kService).empty());
  EXPECT_EQ(dispatcher_.descriptors().held(), 0u);
  // Within the quota the caller's next call goes through.
  sendWithDescriptors(kCaller, FrameKind::kInvoke, 10, kQuota, handle);
  EXPECT_EQ(onlyFrame(kService).descriptors.size(), kQuota);
}

TEST_F(DescriptorsTest, AReceiverThatLeavesThemUnreadHoldsItsOwnQuotaNotItsSenders) {
  const uint64_t handle = serveAlpha();
  // kCaller never reads: the replies' descriptors stay queued for it.
  const auto callAndReply = [&](ConnectionId caller, uint32_t serial) {
    invoke(caller, serial, handle);
    sendWithDescriptors(kService, FrameKind::kTransactionReply, forwardedSerial(), 1, kOk);
  };
  for (uint32_t serial = 1; serial <= kQuota + 1; ++serial) callAndReply(kCaller, serial);
  EXPECT_EQ(dispatcher_.descriptors().heldBy(1001), kQuota);
  EXPECT_EQ(dispatcher_.descriptors().heldBy(1000), 0u);
  std::vector<InboundFrame> unread = transport_.take(kCaller);
  ASSERT_EQ(unread.size(), kQuota + 1);
  EXPECT_EQ(statusOf(unread.back()), kLimitReached);  // past its own user's quota
  EXPECT_TRUE(unread.back().descriptors.empty());
  // The service still passes descriptors to everyone else.
  callAndReply(kSecondCaller, 9);
  const InboundFrame reply = onlyFrame(kSecondCaller);
  EXPECT_EQ(statusOf(reply), kOk);
  EXPECT_EQ(reply.descriptors.size(), 1u);
}

TEST_F(DescriptorsTest, DropsDescriptorsSentWhereNoneMayGo) {
  connect(kThirdCaller, {170, 1070});
  const uint64_t handle = serveAlpha();
  // A frame that carries no parcel.
  const std::vector<uint8_t> lookup =
      makeFrame(FrameKind::kLookup, 3, [](auto& w) { w.descriptorCount(1).string(u"alpha"); });
  dispatcher_.bytesReceived(kThirdCaller, lookup.data(), lookup.size(), now_, openDescriptors(1));
  expectDroppedWith(transport_, kThirdCaller, kMalformedMessage);
  EXPECT_TRUE(contains(logText_, "sent descriptors with frame kind 3")) << logText_;
  // A call whose parcel has more descriptor items than descriptors came.
  const std::vector<uint8_t> call = makeFrame(FrameKind::kInvoke, 4, [&](auto& w) {
    w.descriptorCount(1).u64(handle).u32(5).u32(0).u8(kDescriptorItem).u8(kDescriptorItem);
  });
  dispatcher_.bytesReceived(kCaller, call.data(), call.size(), now_, openDescriptors(1));
  expectInvokeReply(kCaller, 4, kMalformedMessage);
  EXPECT_TRUE(transport_.take(kService).empty());
  for (const ConnectionId gone : {kThirdCaller, kCaller}) dispatcher_.peerClosed(gone);
  EXPECT_EQ(dispatcher_.descriptors().held(), 0u);
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
