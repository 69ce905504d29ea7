// quorvel-service-manager against raw peers that pass descriptors the wrong
// way: a frame that announces descriptors it was not sent with, descriptors
// sent with a frame that announces none or that never carries any, and a
// parcel whose descriptor items have no descriptors. Each is a fault of the
// sender alone, told as such; nothing it sent stays open in the daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvel/utils/status.h"
#include "tests/e2e/manager_log.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"
#include "wire/descriptor_passing.h"
#include "wire/wire_format.h"

namespace tolvane::testing {
namespace {

using quorvel::wire::FrameKind;

// Item byte marking a descriptor item in a parcel; the frames below write one per announced
// descriptor.
constexpr uint8_t kDescriptorItem = 8;

// Sends frame in one write with descriptors attached to its first byte.
bool sendWith(RawWirePeer& peer, const std::vector<uint8_t>& frame,
              const std::vector<int>& descriptors) {
  // A single piece sends the whole frame in one call, so the descriptors travel with its first
  // byte. A short write counts as failure.
  const iovec piece{const_cast<uint8_t*>(frame.data()), frame.size()};
  return quorvel::wire::sendWithDescriptors(peer.fd(), &piece, 1, descriptors.data(),
                                            descriptors.size()) ==
         static_cast<ssize_t>(frame.size());
}

class ServiceManagerDescriptorsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.started()) << manager_.log();
    // The pipe's read end is the descriptor the tests send; TearDown closes both ends.
    ASSERT_EQ(::pipe(pipe_), 0);
  }
  void TearDown() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  // True only when the manager logs a warning naming this process, its uid and the reason, and the
  // connection is then closed. The const_cast is needed because closedByPeer() reads from the
  // socket.
  bool dropped(const RawWirePeer& peer, const std::string& why) {
    return waitUntil([&] {
             return contains(manager_.log(), std::string(kWarning) + "dropped pid " +
                                                 std::to_string(::getpid()) + ", uid " +
                                                 std::to_string(::getuid()) + ": " + why);
           }) &&
           const_cast<RawWirePeer&>(peer).closedByPeer();
  }

  PrivateServiceManager manager_;
  int pipe_[2] = {-1, -1};
};

TEST_F(ServiceManagerDescriptorsE2e, DropsAPeerWhoseDescriptorsDoNotMatchItsFrames) {
  struct Case {
    const char* what;
    FrameKind kind;
    size_t announced;
    size_t sent;
    const char* reason;
  };
  // The announced count goes in the frame, and the sent descriptors are all copies of the pipe's
  // read end. Each mismatch, and any descriptor sent with a lookup, must get the peer dropped.
  const Case cases[] = {
      {"announced, not sent", FrameKind::kInvoke, 1, 0, "descriptors that do not match its frames"},
      {"sent, not announced", FrameKind::kInvoke, 0, 1, "descriptors that do not match its frames"},
      {"fewer sent than announced", FrameKind::kInvoke, 2, 1,
       "descriptors that do not match its frames"},
      {"with a lookup", FrameKind::kLookup, 1, 1, "sent descriptors with frame kind 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawWirePeer peer(manager_.socketPath());
    ASSERT_EQ(peer.hello(), quorvel::kOk);
    const std::vector<uint8_t> frame = wireFrame(c.kind, 7, [&](auto& w) {
      w.descriptorCount(c.announced);
      if (c.kind == FrameKind::kLookup) {
        w.string(u"anything");
      } else {
        // Invoke payload for handle 1 and code 1 with a zero u32, then one descriptor item per
        // announced descriptor.
        w.u64(1).u32(1).u32(0);
        for (size_t i = 0; i < c.announced; ++i) w.u8(kDescriptorItem);
      }
    });
    ASSERT_TRUE(sendWith(peer, frame, std::vector<int>(c.sent, pipe_[0])));
    EXPECT_TRUE(dropped(peer, c.reason)) << manager_.log();
  }
}

TEST_F(ServiceManagerDescriptorsE2e, AnswersADescriptorItemWithoutItsDescriptorAsMalformed) {
  RawWirePeer service(manager_.socketPath());
  // registerName() greets first, then registers object id 1 under target.
  ASSERT_EQ(service.registerName(u"target", 1), quorvel::kOk);
  RawWirePeer caller(manager_.socketPath());
  const uint64_t handle = caller.lookup(u"target");
  ASSERT_NE(handle, 0u);
  // One descriptor item with no descriptor sent is answered as malformed; the caller is not
  // dropped.
  EXPECT_EQ(caller.invoke(handle, 1, {kDescriptorItem}), quorvel::kMalformedMessage);
  // One descriptor for two items: the same answer, and the caller stays.
  ASSERT_TRUE(sendWith(caller,
                       wireFrame(FrameKind::kInvoke, 99,
                                 [&](auto& w) {
                                   w.descriptorCount(1).u64(handle).u32(1).u32(0);
                                   w.u8(kDescriptorItem).u8(kDescriptorItem);
                                 }),
                       {pipe_[0]}));
  WireFrame reply;
  ASSERT_TRUE(caller.receiveKind(FrameKind::kInvokeReply, &reply));
  // The reply carries the serial the hand-built frame used.
  EXPECT_EQ(reply.header.serial, 99u);
  int32_t status = 0;
  quorvel::wire::PayloadReader fields(reply.payload.data(), reply.payload.size());
  ASSERT_TRUE(fields.i32(&status));
  EXPECT_EQ(status, quorvel::kMalformedMessage);
  // A fresh lookup returning the same handle shows the caller's connection is still served.
  EXPECT_EQ(caller.lookup(u"target"), handle);
}

TEST(ServiceManagerDescriptorQuota, RefusesAUsersCallPastItsQuotaAndKeepsItsConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Allows 8 descriptors per uid.
  PrivateServiceManager manager({"--max-descriptors-per-uid", "8"});
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer service(manager.socketPath());
  ASSERT_EQ(service.registerName(u"target", 1), quorvel::kOk);
  constexpr uid_t kNobody = 65534;
  // Connects as uid 65534, so its descriptors count against that user's quota, not root's.
  RawWirePeer caller(manager.socketPath(), kNobody);
  const uint64_t handle = caller.lookup(u"target");
  ASSERT_NE(handle, 0u);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const auto callWith = [&](uint32_t serial, size_t count) {
    const std::vector<uint8_t> frame = wireFrame(FrameKind::kInvoke, serial, [&](auto& w) {
      w.descriptorCount(count).u64(handle).u32(1).u32(0);
      for (size_t i = 0; i < count; ++i) w.u8(kDescriptorItem);
    });
    return sendWith(caller, frame, std::vector<int>(count, ends[0]));
  };
  // 9 descriptors exceed the quota of 8 by one, so the call must be refused with kLimitReached.
  ASSERT_TRUE(callWith(50, 9));
  WireFrame reply;
  ASSERT_TRUE(caller.receiveKind(FrameKind::kInvokeReply, &reply));
  int32_t status = 0;
  quorvel::wire::PayloadReader fields(reply.payload.data(), reply.payload.size());
  ASSERT_TRUE(fields.i32(&status));
  EXPECT_EQ(status, quorvel::kLimitReached);
  // The log line must show the user holding 0 descriptors, so the refusal comes from this one
  // call's count alone.
  EXPECT_TRUE(waitUntil([&] {
    return contains(manager.log(),
                    "refused 9 descriptors from pid " + std::to_string(::getpid()) +
                        ", uid 65534: its user holds 0 in the daemon, its quota is 8");
  })) << manager.log();
  // Within the quota the same connection's call reaches the service.
  ASSERT_TRUE(callWith(51, 8));
  WireFrame transaction;
  ASSERT_TRUE(service.receiveKind(FrameKind::kTransaction, &transaction));
  // Exactly 8 fits the quota, and the service receives the transaction with all 8 descriptors
  // announced.
  EXPECT_EQ(transaction.header.descriptorCount, 8u);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace tolvane::testing
