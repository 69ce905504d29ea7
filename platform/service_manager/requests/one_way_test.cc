// One-way calls through the dispatcher: answered as soon as forwarded, kept
// in order, their service's reply dropped, and bounded per object and per
// user apart from the calls that are waited for.
#include <gtest/gtest.h>

#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

constexpr size_t kOneWayPerObject = 8;
constexpr size_t kOneWayShare = kOneWayPerObject / 4;  // one user's share of an object's
constexpr size_t kOneWayPerUid = 3;
constexpr ConnectionId kRootCaller = 60;

DispatcherLimits oneWayLimits() {
  DispatcherLimits limits = testLimits();
  limits.calls.maxOneWayPerObject = kOneWayPerObject;
  limits.calls.maxOneWayPerUid = kOneWayPerUid;
  return limits;
}

class OneWayTest : public DispatcherTest {
 protected:
  OneWayTest() : DispatcherTest(oneWayLimits()) {
    connect(kRootCaller, {300, 0, 0});
    logText_.clear();
  }

  void invokeOneWay(ConnectionId caller, uint32_t serial, uint64_t handle, uint32_t code = 5) {
    send(caller, makeFrame(FrameKind::kInvoke, serial,
                           [&](auto& w) { w.u64(handle).u32(code).u32(kOneWayCall); }));
  }

  // Registers a name of kService for object id and returns its handle.
  uint64_t serve(const std::u16string& name, uint64_t id) {
    EXPECT_EQ(registerName(kService, name, id), kOk);
    return lookup(kCaller, name).second;
  }
};

TEST_F(OneWayTest, AnswersTheCallerAtOnceKeepsTheOrderAndDropsTheServicesReply) {
  const uint64_t handle = serve(u"alpha", 7);
  for (uint32_t serial = 1; serial <= 3; ++serial) {
    invokeOneWay(kRootCaller, serial, handle, 100 + serial);
    expectInvokeReply(kRootCaller, serial, kOk);
  }
  const std::vector<InboundFrame> forwarded = transport_.take(kService);
  ASSERT_EQ(forwarded.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    wire::PayloadReader reader(forwarded[i].payload.data(), forwarded[i].payload.size());
    wire::TransactionFields fields;
    ASSERT_TRUE(wire::readTransactionFields(reader, &fields));
    EXPECT_EQ(fields.code, 101 + i);
    EXPECT_EQ(fields.flags, kOneWayCall);
  }
  EXPECT_EQ(dispatcher_.callsInFlight(), 3u);
  for (const InboundFrame& call : forwarded) replyFromService(call.header.serial, kOk, {1, 2, 3});
  EXPECT_TRUE(transport_.take(kRootCaller).empty());
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  // One-way calls do not take the places of the calls a caller waits for.
  invokeOneWay(kCaller, 9, handle);
  expectInvokeReply(kCaller, 9, kOk);
  for (uint32_t serial = 10; serial < 10 + kPendingCap; ++serial) invoke(kCaller, serial, handle);
  EXPECT_EQ(transport_.take(kService).size(), 1 + kPendingCap);
}

// A service whose connection is already being closed never sees the call.
TEST_F(OneWayTest, AnswersDeadObjectForAServiceOnItsWayOut) {
  const uint64_t handle = serve(u"alpha", 7);
  transport_.closePeer(kService);
  invokeOneWay(kRootCaller, 1, handle);
  expectInvokeReply(kRootCaller, 1, kDeadObject);
  EXPECT_TRUE(transport_.take(kService).empty());
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
}

TEST_F(OneWayTest, RefusesPastTheObjectsCapUntilItsServiceAnswers) {
  const uint64_t alpha = serve(u"alpha", 7);
  const uint64_t beta = serve(u"beta", 8);
  for (uint32_t serial = 1; serial <= kOneWayPerObject; ++serial) {
    invokeOneWay(kRootCaller, serial, alpha);
    expectInvokeReply(kRootCaller, serial, kOk);
  }
  invokeOneWay(kRootCaller, 50, alpha);
  expectInvokeReply(kRootCaller, 50, kLimitReached);
  invokeOneWay(kCaller, 51, alpha);
  expectInvokeReply(kCaller, 51, kLimitReached);
  // Another object of the same service still takes them.
  invokeOneWay(kRootCaller, 52, beta);
  expectInvokeReply(kRootCaller, 52, kOk);
  const std::vector<InboundFrame> forwarded = transport_.take(kService);
  ASSERT_EQ(forwarded.size(), kOneWayPerObject + 1);
  replyFromService(forwarded[0].header.serial, kOk, {});
  invokeOneWay(kCaller, 53, alpha);
  expectInvokeReply(kCaller, 53, kOk);
}

TEST_F(OneWayTest, HoldsAUserToItsShareOfAnObjectAndToItsOwnCapButNotRoot) {
  const uint64_t alpha = serve(u"alpha", 7);
  const uint64_t beta = serve(u"beta", 8);
  uint32_t serial = 1;
  for (size_t i = 0; i < kOneWayShare; ++i, ++serial) {
    invokeOneWay(kCaller, serial, alpha);
    expectInvokeReply(kCaller, serial, kOk);
  }
  invokeOneWay(kCaller, serial, alpha);
  expectInvokeReply(kCaller, serial++, kLimitReached);
  // Another user still gets its own share of the same object.
  invokeOneWay(kSecondCaller, 1, alpha);
  expectInvokeReply(kSecondCaller, 1, kOk);
  for (size_t i = kOneWayShare; i < kOneWayPerUid; ++i, ++serial) {
    invokeOneWay(kCaller, serial, beta);
    expectInvokeReply(kCaller, serial, kOk);
  }
  invokeOneWay(kCaller, serial, beta);
  expectInvokeReply(kCaller, serial, kLimitReached);
  // Root is bound by each object's cap alone.
  for (uint32_t rootSerial = 1; rootSerial <= kOneWayPerObject - kOneWayShare - 1; ++rootSerial) {
    invokeOneWay(kRootCaller, rootSerial, alpha);
    expectInvokeReply(kRootCaller, rootSerial, kOk);
  }
  invokeOneWay(kRootCaller, 99, alpha);
  expectInvokeReply(kRootCaller, 99, kLimitReached);
}

TEST_F(OneWayTest, OutliveTheirCallerAndEndQuietlyWithTheirService) {
  const uint64_t handle = serve(u"alpha", 7);
  invokeOneWay(kSecondCaller, 1, handle);
  invokeOneWay(kSecondCaller, 2, handle);
  dispatcher_.peerClosed(kSecondCaller);
  EXPECT_EQ(dispatcher_.callsInFlight(), 2u);
  invokeOneWay(kCaller, 3, handle);
  expectInvokeReply(kCaller, 3, kOk);
  dispatcher_.peerClosed(kService);
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  // Its caller was answered when the call went: it hears nothing more.
  EXPECT_TRUE(transport_.take(kCaller).empty());
}

TEST_F(OneWayTest, GiveTheirPlacesBackWhenTheyTimeOutUnheard) {
  const uint64_t handle = serve(u"alpha", 7);
  for (uint32_t serial = 1; serial <= kOneWayShare; ++serial) {
    invokeOneWay(kCaller, serial, handle);
    expectInvokeReply(kCaller, serial, kOk);
  }
  dispatcher_.expireDeadlines(now_ + kCallTimeout);
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  EXPECT_TRUE(transport_.take(kCaller).empty());
  invokeOneWay(kCaller, 9, handle);
  expectInvokeReply(kCaller, 9, kOk);
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
