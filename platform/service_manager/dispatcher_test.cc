#include "service_manager/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "testing/recording_transport.h"
#include "wire/monitor_event.h"

namespace quorvel::manager {
namespace {

using testing::makeFrame;
using testing::RecordingTransport;
using testing::statusOf;
using wire::FrameKind;

constexpr ConnectionId kService = 20;
constexpr ConnectionId kCaller = 21;
constexpr ConnectionId kSecondCaller = 22;
constexpr std::chrono::milliseconds kCallTimeout{1000};
constexpr size_t kPendingCap = 3;
constexpr size_t kNameCap = 4;
constexpr std::chrono::milliseconds kHelloTimeout{2000};
constexpr std::chrono::milliseconds kFrameTimeout{5000};
constexpr std::chrono::milliseconds kIdleTimeout{60000};
constexpr size_t kMaxInHello = 3;
constexpr size_t kBusyUserBytes = 1 << 20;

DispatcherLimits testLimits() {
  DispatcherLimits limits;
  limits.calls.callTimeout = kCallTimeout;
  limits.calls.maxPendingPerCaller = kPendingCap;
  limits.maxNamesPerConnection = kNameCap;
  limits.deadlines.hello = kHelloTimeout;
  limits.deadlines.frame = kFrameTimeout;
  limits.deadlines.idle = kIdleTimeout;
  limits.deadlines.maxInHello = kMaxInHello;
  limits.calls.busyUserQueuedBytes = kBusyUserBytes;
  return limits;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DispatcherTest : public ::testing::Test {
 protected:
  explicit DispatcherTest(DispatcherLimits limits = testLimits())
      : dispatcher_(limits, transport_, log_) {
    connect(kService, {100, 1000});
    connect(kCaller, {101, 1001});
    connect(kSecondCaller, {102, 1002});
    logText_.clear();
  }

  // Connects and greets, leaving nothing to read.
  void connect(ConnectionId connection, const PeerIdentity& identity) {
    dispatcher_.peerConnected(connection, identity, now_);
    send(connection,
         makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
    transport_.take(connection);
  }

  void send(ConnectionId connection, const std::vector<uint8_t>& bytes) {
    dispatcher_.bytesReceived(connection, bytes.data(), bytes.size(), now_);
  }

  // The one frame the connection was sent since the last look.
  InboundFrame onlyFrame(ConnectionId connection) {
    std::vector<InboundFrame> frames = transport_.take(connection);
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? InboundFrame{} : frames.front();
  }

  StatusCode registerName(ConnectionId connection, const std::u16string& name, uint64_t id,
                          FrameKind kind = FrameKind::kRegister) {
    send(connection, makeFrame(kind, 40, [&](auto& w) { w.u64(id).string(name); }));
    const InboundFrame reply = onlyFrame(connection);
    EXPECT_EQ(reply.header.kind, FrameKind::kRegisterReply);
    EXPECT_EQ(reply.header.serial, 40u);
    return statusOf(reply);
  }

  // The status and handle of a kLookupReply.
  std::pair<StatusCode, uint64_t> lookup(ConnectionId connection, const std::u16string& name) {
    send(connection, makeFrame(FrameKind::kLookup, 41, [&](auto& w) { w.string(name); }));
    const InboundFrame reply = onlyFrame(connection);
    EXPECT_EQ(reply.header.kind, FrameKind::kLookupReply);
    wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = 0;
    uint64_t handle = 0;
    EXPECT_TRUE(reader.i32(&status) && reader.u64(&handle) && reader.atEnd());
    return {status, handle};
  }

  void invoke(ConnectionId caller, uint32_t serial, uint64_t handle,
              const std::vector<uint8_t>& parcel = {}) {
    send(caller, makeFrame(FrameKind::kInvoke, serial, [&](auto& w) {
           w.u64(handle).u32(5).u32(0).bytes(parcel.data(), parcel.size());
         }));
  }

  // Registers "alpha" as object 7 of kService and returns its handle.
  uint64_t serveAlpha() {
    EXPECT_EQ(registerName(kService, u"alpha", 7), kOk);
    return lookup(kCaller, u"alpha").second;
  }

  // The serial of the one kTransaction the service was sent.
  uint32_t forwardedSerial() {
    const InboundFrame frame = onlyFrame(kService);
    EXPECT_EQ(frame.header.kind, FrameKind::kTransaction);
    return frame.header.serial;
  }

  void replyFromService(uint32_t serial, StatusCode status, const std::vector<uint8_t>& parcel,
                        ConnectionId from = kService) {
    send(from, makeFrame(FrameKind::kTransactionReply, serial,
                         [&](auto& w) { w.i32(status).bytes(parcel.data(), parcel.size()); }));
  }

  void expectInvokeReply(ConnectionId caller, uint32_t serial, StatusCode status,
                         const std::vector<uint8_t>& parcel = {}) {
    const InboundFrame reply = onlyFrame(caller);
    EXPECT_EQ(reply.header.kind, FrameKind::kInvokeReply);
    EXPECT_EQ(reply.header.serial, serial);
    EXPECT_EQ(statusOf(reply), status);
    EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 4, reply.payload.end()), parcel);
  }

  std::string logText_;
  DaemonLog log_{true, &logText_};
  RecordingTransport transport_;
  Dispatcher dispatcher_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(DispatcherTest, AnswersHelloWithItsLimitsAndFeaturesAndEndsTheConnectionOnAnotherVersion) {
  send(kCaller, makeFrame(FrameKind::kHello, 9, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  send(kCaller, makeFrame(FrameKind::kHello, 10, [](auto& w) { w.u32(99); }));
  send(kCaller, makeFrame(FrameKind::kLookup, 11, [](auto& w) { w.string(u"alpha"); }));
  const std::vector<InboundFrame> replies = transport_.take(kCaller);
  ASSERT_EQ(replies.size(), 3u);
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
    EXPECT_EQ(timeout, 1000u);
    EXPECT_EQ(callCap, kPendingCap);
    EXPECT_EQ(features, wire::kFeatureListHandles | wire::kFeatureRetryableInvoke |
                            wire::kFeatureReplaceName | wire::kFeatureMonitor);
  }
  EXPECT_EQ(replies[2].header.kind, FrameKind::kGoodbye);
  EXPECT_EQ(statusOf(replies[2]), kBadValue);
  EXPECT_EQ(transport_.closed, std::set<ConnectionId>{kCaller});
  EXPECT_TRUE(contains(logText_, "dropped pid 101, uid 1001: hello with protocol version 99\n"));
}

TEST_F(DispatcherTest, EndsAConnectionThatAsksForAnythingBeforeItsHello) {
  dispatcher_.peerConnected(60, {600, 1000}, now_);
  send(60, makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"alpha"); }));
  const InboundFrame goodbye = onlyFrame(60);
  EXPECT_EQ(goodbye.header.kind, FrameKind::kGoodbye);
  EXPECT_EQ(statusOf(goodbye), kMalformedMessage);
  EXPECT_EQ(transport_.closed, std::set<ConnectionId>{60});
  EXPECT_EQ(logText_, std::string(kLogPrefix) +
                          "dropped pid 600, uid 1000: sent frame kind 3 before its hello\n");
}

// The connection was sent one goodbye with this status and closed.
void expectDroppedWith(RecordingTransport& transport, ConnectionId connection, StatusCode status) {
  const std::vector<InboundFrame> frames = transport.take(connection);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.kind, FrameKind::kGoodbye);
  EXPECT_EQ(statusOf(frames[0]), status);
  EXPECT_EQ(transport.closed.count(connection), 1u);
}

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

TEST_F(DispatcherTest, LooksUpNamesAndRefusesInvalidOnes) {
  const uint64_t handle = serveAlpha();
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(lookup(kSecondCaller, u"alpha"), std::make_pair(kOk, handle));
  EXPECT_EQ(lookup(kCaller, u"beta"), std::make_pair(kOk, uint64_t{0}));
  EXPECT_EQ(lookup(kCaller, u""), std::make_pair(kBadValue, uint64_t{0}));
  EXPECT_EQ(lookup(kCaller, std::u16string(256, u'x')), std::make_pair(kBadValue, uint64_t{0}));
  EXPECT_EQ(lookup(kCaller, std::u16string(u"al\0pha", 6)), std::make_pair(kBadValue, uint64_t{0}));
  EXPECT_TRUE(contains(
      logText_, "lookup from pid 101: \"alpha\" -> handle " + std::to_string(handle) + "\n"));
}

TEST_F(DispatcherTest, LogsRegistrationsRefusalsAndUnregistrations) {
  EXPECT_EQ(registerName(kService, u"alpha", 7), kOk);
  EXPECT_EQ(registerName(kCaller, u"alpha", 8), kPermissionDenied);
  for (const std::u16string name : {u"b", u"c", u"d"})
    EXPECT_EQ(registerName(kService, name, 7), kOk);
  EXPECT_EQ(registerName(kService, u"e\"\u00e9", 7), kLimitReached);
  dispatcher_.peerClosed(kService);
  EXPECT_EQ(lookup(kCaller, u"alpha").second, 0u);
  const std::string prefix(kLogPrefix);
  EXPECT_TRUE(contains(logText_, prefix + "registered \"alpha\" (pid 100, uid 1000)\n"));
  EXPECT_TRUE(contains(logText_, prefix +
                                     "refused \"alpha\" to pid 101, uid 1001: held by pid 100, "
                                     "uid 1000\n"));
  EXPECT_TRUE(contains(logText_, prefix +
                                     "refused \"e\\\"\\u00e9\" to pid 100, uid 1000: name limit "
                                     "reached (4 names on its connection)\n"));
  EXPECT_TRUE(contains(logText_, prefix + "unregistered \"alpha\" (pid 100, uid 1000): connection "
                                          "closed\n"));
}

TEST_F(DispatcherTest, ReplacesALiveNameOnlyWhenAskedAndTellsTheFormerHolder) {
  connect(30, {300, 1000});
  EXPECT_EQ(registerName(kService, u"alpha", 7), kOk);
  EXPECT_EQ(registerName(30, u"alpha", 1), kPermissionDenied);
  EXPECT_EQ(registerName(kCaller, u"alpha", 1, FrameKind::kRegisterReplacing), kPermissionDenied);
  EXPECT_TRUE(transport_.take(kService).empty());
  EXPECT_EQ(registerName(30, u"alpha", 1, FrameKind::kRegisterReplacing), kOk);
  EXPECT_EQ(lookup(kCaller, u"alpha").second, dispatcher_.registry().lookup(u"alpha"));
  ObjectAddress owner;
  ASSERT_TRUE(dispatcher_.registry().resolve(dispatcher_.registry().lookup(u"alpha"), &owner));
  EXPECT_EQ(owner, (ObjectAddress{30, 1}));

  const InboundFrame lost = onlyFrame(kService);
  EXPECT_EQ(lost.header.kind, FrameKind::kNameLost);
  wire::PayloadReader reader(lost.payload.data(), lost.payload.size());
  std::u16string name;
  int32_t status = 0;
  EXPECT_TRUE(reader.string(&name, wire::kMaxNameUnits) && reader.i32(&status) && reader.atEnd());
  EXPECT_EQ(name, u"alpha");
  EXPECT_EQ(status, kPermissionDenied);
  EXPECT_TRUE(
      contains(logText_, "refused \"alpha\" to pid 300, uid 1000: held by pid 100, uid 1000\n"));
  EXPECT_TRUE(contains(logText_,
                       "refused \"alpha\" to pid 101, uid 1001: held by pid 100, uid 1000, "
                       "which it may not replace\n"));
  EXPECT_TRUE(contains(logText_,
                       "registered \"alpha\" (pid 300, uid 1000), replacing pid 100, "
                       "uid 1000\n"));
}

TEST_F(DispatcherTest, SparesAHolderOfAnOlderVersionTheNameLostFrame) {
  constexpr ConnectionId kOlderService = 70;
  dispatcher_.peerConnected(kOlderService, {200, 1000}, now_);
  send(kOlderService,
       makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kCallerFieldsVersion); }));
  EXPECT_EQ(statusOf(onlyFrame(kOlderService)), kOk);
  ASSERT_EQ(registerName(kOlderService, u"alpha", 7), kOk);
  EXPECT_EQ(registerName(kService, u"alpha", 1, FrameKind::kRegisterReplacing), kOk);
  EXPECT_TRUE(transport_.take(kOlderService).empty());
  EXPECT_TRUE(transport_.closed.empty());
}

TEST_F(DispatcherTest, ForwardsACallToTheOwnerAndItsReplyToTheCaller) {
  const uint64_t handle = serveAlpha();
  // Parcel bytes travel as they are, valid parcel or not.
  const std::vector<uint8_t> request = {1, 2, 3, 0xff};
  send(kCaller, makeFrame(FrameKind::kInvoke, 77, [&](auto& w) {
         w.u64(handle).u32(0x5F4E5446).u32(0x11).bytes(request.data(), request.size());
       }));
  const InboundFrame forwarded = onlyFrame(kService);
  ASSERT_EQ(forwarded.header.kind, FrameKind::kTransaction);
  wire::PayloadReader reader(forwarded.payload.data(), forwarded.payload.size());
  wire::TransactionFields fields;
  ASSERT_TRUE(wire::readTransactionFields(reader, &fields));
  EXPECT_EQ(fields.objectId, 7u);
  EXPECT_EQ(fields.code, 0x5F4E5446u);
  EXPECT_EQ(fields.flags, 0x11u);
  // The caller as its connection's credentials name it (kCaller: pid 101, uid 1001).
  EXPECT_EQ(fields.caller.pid, 101);
  EXPECT_EQ(fields.caller.uid, 1001u);
  EXPECT_EQ(fields.caller.gid, 0u);
  EXPECT_EQ(std::vector<uint8_t>(reader.rest(), reader.rest() + reader.remaining()), request);
  EXPECT_TRUE(transport_.take(kCaller).empty());

  replyFromService(forwarded.header.serial, -1234, {9, 8, 7});
  expectInvokeReply(kCaller, 77, -1234, {9, 8, 7});
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  EXPECT_TRUE(contains(logText_, "invoke from pid 101: handle " + std::to_string(handle) +
                                     " code 1598968902 flags 17 -> -1234 (unknown status)\n"));
}

TEST_F(DispatcherTest, NamesEachCallerByItsOwnCredentialsAndSparesLegacyOwnersTheFields) {
  constexpr ConnectionId kLegacyService = 70;
  constexpr ConnectionId kRootCaller = 71;
  dispatcher_.peerConnected(kLegacyService, {200, 4001, 4002}, now_);
  send(kLegacyService,
       makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kLegacyProtocolVersion); }));
  EXPECT_EQ(statusOf(onlyFrame(kLegacyService)), kOk);
  connect(kRootCaller, {300, 0, 0});
  const uint64_t handle = serveAlpha();
  ASSERT_EQ(registerName(kLegacyService, u"old", 9), kOk);
  const uint64_t oldHandle = lookup(kRootCaller, u"old").second;

  const std::vector<uint8_t> request = {4, 5};
  invoke(kSecondCaller, 80, handle, request);
  invoke(kRootCaller, 81, handle, request);
  invoke(kRootCaller, 82, oldHandle, request);
  const std::vector<InboundFrame> toService = transport_.take(kService);
  ASSERT_EQ(toService.size(), 2u);
  const std::pair<int32_t, uint32_t> expected[] = {{102, 1002u}, {300, 0u}};
  for (size_t i = 0; i < 2; ++i) {
    wire::PayloadReader reader(toService[i].payload.data(), toService[i].payload.size());
    wire::TransactionFields fields;
    ASSERT_TRUE(wire::readTransactionFields(reader, &fields));
    EXPECT_EQ(fields.caller.pid, expected[i].first);
    EXPECT_EQ(fields.caller.uid, expected[i].second);
  }
  // Version 1's layout: object id, code, flags, then straight to the parcel.
  const InboundFrame toLegacy = onlyFrame(kLegacyService);
  ASSERT_EQ(toLegacy.payload.size(), wire::kLegacyTransactionFixedBytes + request.size());
  EXPECT_EQ(std::vector<uint8_t>(toLegacy.payload.end() - 2, toLegacy.payload.end()), request);
}

TEST_F(DispatcherTest, KeepsConcurrentCallsOfSeveralCallersApart) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 1, handle);
  invoke(kSecondCaller, 1, handle);
  const std::vector<InboundFrame> forwarded = transport_.take(kService);
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_NE(forwarded[0].header.serial, forwarded[1].header.serial);
  // Answered in the opposite order.
  replyFromService(forwarded[1].header.serial, kOk, {2});
  replyFromService(forwarded[0].header.serial, kOk, {1});
  expectInvokeReply(kCaller, 1, kOk, {1});
  expectInvokeReply(kSecondCaller, 1, kOk, {2});
}

TEST_F(DispatcherTest, AnswersDeadObjectForAHandleNobodyServes) {
  invoke(kCaller, 3, 12345);
  expectInvokeReply(kCaller, 3, kDeadObject);
  const uint64_t handle = serveAlpha();
  dispatcher_.peerClosed(kService);
  invoke(kCaller, 4, handle);
  expectInvokeReply(kCaller, 4, kDeadObject);
  EXPECT_TRUE(transport_.take(kService).empty());
}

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

TEST_F(DispatcherTest, FailsEveryPendingCallAtOnceWhenTheOwnerGoes) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 1, handle);
  invoke(kCaller, 2, handle);
  invoke(kSecondCaller, 3, handle);
  dispatcher_.peerClosed(kService);
  const std::vector<InboundFrame> first = transport_.take(kCaller);
  ASSERT_EQ(first.size(), 2u);
  for (const InboundFrame& reply : first) EXPECT_EQ(statusOf(reply), kDeadObject);
  expectInvokeReply(kSecondCaller, 3, kDeadObject);
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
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

TEST_F(DispatcherTest, LimitsTheCallsOneCallerHasInFlight) {
  const uint64_t handle = serveAlpha();
  for (uint32_t serial = 1; serial <= kPendingCap; ++serial) invoke(kCaller, serial, handle);
  invoke(kCaller, 99, handle);
  expectInvokeReply(kCaller, 99, kLimitReached);
  // Other callers are not held back by this one.
  invoke(kSecondCaller, 1, handle);
  EXPECT_EQ(transport_.take(kService).size(), kPendingCap + 1);
}

TEST_F(DispatcherTest, HandlesOneTurnOfABurstAndKeepsTheRestPending) {
  std::vector<uint8_t> burst;
  for (uint32_t serial = 1; serial <= kFramesPerTurn + 10; ++serial) {
    const auto frame = makeFrame(FrameKind::kLookup, serial, [](auto& w) { w.string(u"x"); });
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  send(kCaller, burst);
  EXPECT_EQ(transport_.take(kCaller).size(), kFramesPerTurn);
  EXPECT_TRUE(dispatcher_.hasPendingInput(kCaller));
  EXPECT_GT(dispatcher_.bufferedInput(kCaller), 0u);
  dispatcher_.continueInput(kCaller, now_);
  const std::vector<InboundFrame> rest = transport_.take(kCaller);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.back().header.serial, kFramesPerTurn + 10);
  EXPECT_FALSE(dispatcher_.hasPendingInput(kCaller));
}

TEST_F(DispatcherTest, GivesACallerItsPlacesBackAsItsCallsEnd) {
  const uint64_t handle = serveAlpha();
  for (int round = 0; round < 2; ++round) {
    for (uint32_t serial = 1; serial <= kPendingCap; ++serial) invoke(kCaller, serial, handle);
    const std::vector<InboundFrame> forwarded = transport_.take(kService);
    ASSERT_EQ(forwarded.size(), kPendingCap) << "round " << round;
    for (const InboundFrame& call : forwarded) replyFromService(call.header.serial, kOk, {});
    EXPECT_EQ(transport_.take(kCaller).size(), kPendingCap);
  }
}

TEST(DispatcherUidQuota, LimitsTheCallsInFlightOfAllOfAUsersConnectionsButNotRoots) {
  std::string logText;
  DaemonLog log(false, &logText);
  RecordingTransport transport;
  DispatcherLimits limits = testLimits();
  limits.calls.maxPendingPerUid = 4;
  Dispatcher dispatcher(limits, transport, log);
  const Clock::time_point now;
  const auto send = [&](ConnectionId connection, const std::vector<uint8_t>& frame) {
    dispatcher.bytesReceived(connection, frame.data(), frame.size(), now);
  };
  const PeerIdentity peers[] = {{100, 1000}, {101, 1001}, {102, 1001}, {103, 0}};
  for (ConnectionId connection = 20; connection < 24; ++connection) {
    dispatcher.peerConnected(connection, peers[connection - 20], now);
    send(connection,
         makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  }
  send(20, makeFrame(FrameKind::kRegister, 2, [](auto& w) { w.u64(7).string(u"alpha"); }));
  transport.sent.clear();
  const auto invokeFrom = [&](ConnectionId caller, uint32_t serial) {
    send(caller, makeFrame(FrameKind::kInvoke, serial, [](auto& w) { w.u64(1).u32(5).u32(0); }));
  };
  for (uint32_t serial = 1; serial <= 3; ++serial) invokeFrom(21, serial);
  invokeFrom(22, 4);
  invokeFrom(22, 5);                                                        // the user's fifth
  for (uint32_t serial = 6; serial <= 8; ++serial) invokeFrom(23, serial);  // root: no quota
  EXPECT_EQ(transport.take(20).size(), 4u + 3);
  const std::vector<InboundFrame> toSecond = transport.take(22);
  ASSERT_EQ(toSecond.size(), 1u);
  EXPECT_EQ(statusOf(toSecond[0]), kLimitReached);
  EXPECT_TRUE(contains(logText,
                       "refused a call from pid 102, uid 1001: its user has 4 calls in "
                       "flight\n"));
  // The user's places come back with its connection's calls.
  dispatcher.peerClosed(21);
  invokeFrom(22, 9);
  EXPECT_EQ(transport.take(20).size(), 1u);
}

TEST(DispatcherPolicy, DeniesWhatThePolicyRefusesWithPermissionDeniedAndALineASecondForEachKind) {
  std::string logText;
  DaemonLog log(false, &logText);
  RecordingTransport transport;
  Dispatcher dispatcher(testLimits(), transport, log);
  PolicyRules rules;
  PolicyRule serviceRegisters;
  serviceRegisters.allow = true;
  serviceRegisters.actions[static_cast<size_t>(PolicyAction::kRegister)] = true;
  serviceRegisters.users = {1000};
  rules.rules.push_back(serviceRegisters);
  dispatcher.setPolicy(AccessPolicy(std::move(rules)));
  Clock::time_point now;
  const auto send = [&](ConnectionId connection, const std::vector<uint8_t>& frame) {
    dispatcher.bytesReceived(connection, frame.data(), frame.size(), now);
  };
  const PeerIdentity peers[] = {{100, 1000}, {101, 1001}};
  for (ConnectionId connection = 20; connection < 22; ++connection) {
    dispatcher.peerConnected(connection, peers[connection - 20], now);
    send(connection,
         makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  }
  send(20, makeFrame(FrameKind::kRegister, 2, [](auto& w) { w.u64(7).string(u"alpha"); }));
  send(21, makeFrame(FrameKind::kRegister, 3, [](auto& w) { w.u64(7).string(u"beta"); }));
  send(21, makeFrame(FrameKind::kInvoke, 4, [](auto& w) { w.u64(1).u32(5).u32(0); }));
  send(21, makeFrame(FrameKind::kInvokeRetryable, 5, [](auto& w) { w.u64(1).u32(6).u32(0); }));
  transport.take(20);
  const std::vector<InboundFrame> replies = transport.take(21);
  ASSERT_EQ(replies.size(), 4u);  // hello, register, two calls
  EXPECT_EQ(replies[1].header.kind, FrameKind::kRegisterReply);
  EXPECT_EQ(statusOf(replies[1]), kPermissionDenied);
  for (size_t call = 2; call < 4; ++call) {
    EXPECT_EQ(replies[call].header.kind, FrameKind::kInvokeReply);
    EXPECT_EQ(replies[call].payload.size(), 4u);  // the status, an empty parcel
    EXPECT_EQ(statusOf(replies[call]), kPermissionDenied);
  }
  EXPECT_EQ(transport.take(20).size(), 0u);  // the service saw no call
  EXPECT_EQ(logText, std::string(kLogPrefix) + "registered \"alpha\" (pid 100, uid 1000)\n" +
                         std::string(kLogPrefix) +
                         "access policy denied register \"beta\" to pid 101, uid 1001\n" +
                         std::string(kLogPrefix) +
                         "access policy denied call \"alpha\" code 5 to pid 101, uid 1001\n");
  // A second later the next denial is written, with the count of those left out.
  now += std::chrono::seconds(1);
  logText.clear();
  send(21, makeFrame(FrameKind::kInvoke, 6, [](auto& w) { w.u64(1).u32(7).u32(0); }));
  EXPECT_EQ(logText, std::string(kLogPrefix) +
                         "access policy denied call \"alpha\" code 7 to pid 101, uid 1001 (1 more "
                         "like it since the last such line)\n");
}

// Everyone may register; calls are allowed to the names starting with prefix.
AccessPolicy callsOnlyTo(const std::u16string& prefix) {
  PolicyRules rules;
  PolicyRule registers;
  registers.allow = true;
  registers.actions[static_cast<size_t>(PolicyAction::kRegister)] = true;
  rules.rules.push_back(registers);
  PolicyRule calls;
  calls.allow = true;
  calls.actions[static_cast<size_t>(PolicyAction::kCall)] = true;
  calls.names.everyName = false;
  calls.names.patterns.push_back({prefix, true});
  rules.rules.push_back(calls);
  return AccessPolicy(std::move(rules));
}

TEST_F(DispatcherTest, ChecksACallByEveryNameItsObjectHasNowThroughReloads) {
  dispatcher_.setPolicy(callsOnlyTo(u"open."));
  ASSERT_EQ(registerName(kService, u"closed.b", 7), kOk);
  ASSERT_EQ(registerName(kService, u"open.a", 7), kOk);
  const uint64_t first = lookup(kCaller, u"closed.b").second;
  const auto expectForwarded = [&](uint32_t serial, uint64_t handle) {
    invoke(kCaller, serial, handle);
    replyFromService(forwardedSerial(), kOk, {});
    expectInvokeReply(kCaller, serial, kOk);
  };
  const auto expectDenied = [&](uint32_t serial, uint64_t handle) {
    invoke(kCaller, serial, handle);
    expectInvokeReply(kCaller, serial, kPermissionDenied);
    EXPECT_TRUE(transport_.take(kService).empty());
  };
  expectForwarded(1, first);  // by "open.a"
  // "open.a" leaves for another object: "closed.b" alone allows nothing.
  ASSERT_EQ(registerName(kService, u"open.a", 8), kOk);
  const uint64_t second = lookup(kCaller, u"open.a").second;
  expectDenied(2, first);
  expectForwarded(3, second);
  // A reload judges the names registered before it by its own rules.
  dispatcher_.setPolicy(callsOnlyTo(u"closed."));
  expectForwarded(4, first);
  expectDenied(5, second);
  // And the names that come after it.
  ASSERT_EQ(registerName(kService, u"closed.c", 8), kOk);
  expectForwarded(6, second);
}

TEST_F(DispatcherTest, LetsABareInterfaceQueryThroughButChecksOneCarryingAParcel) {
  dispatcher_.setPolicy(callsOnlyTo(u"open."));
  ASSERT_EQ(registerName(kService, u"closed.a", 7), kOk);
  const uint64_t handle = lookup(kCaller, u"closed.a").second;
  const auto query = [&](uint32_t serial, const std::vector<uint8_t>& parcel) {
    send(kCaller, makeFrame(FrameKind::kInvoke, serial, [&](auto& w) {
           w.u64(handle).u32(kQueryInterfaceCode).u32(0).bytes(parcel.data(), parcel.size());
         }));
  };
  query(1, {});
  const InboundFrame forwarded = onlyFrame(kService);
  ASSERT_EQ(forwarded.header.kind, FrameKind::kTransaction);
  replyFromService(forwarded.header.serial, kOk, {9});
  expectInvokeReply(kCaller, 1, kOk, {9});
  query(2, {0, 0, 0, 0});
  expectInvokeReply(kCaller, 2, kPermissionDenied);
  EXPECT_TRUE(transport_.take(kService).empty());
  EXPECT_TRUE(contains(logText_, "access policy denied call \"closed.a\" code " +
                                     std::to_string(kQueryInterfaceCode) +
                                     " to pid 101, uid 1001"));
}

TEST_F(DispatcherTest, RefusesCallsToAServiceWhoseUserHoldsTooManyBytes) {
  const uint64_t handle = serveAlpha();
  transport_.userBacklog[kService] = kBusyUserBytes;
  invoke(kCaller, 1, handle);
  expectInvokeReply(kCaller, 1, kLimitReached);
  EXPECT_TRUE(transport_.take(kService).empty());
}

TEST_F(DispatcherTest, RefusesARequestParcelAboveTheLimit) {
  const uint64_t handle = serveAlpha();
  invoke(kCaller, 1, handle, std::vector<uint8_t>(kMaxParcelBytes + 1, 0));
  expectInvokeReply(kCaller, 1, kMessageTooLarge);
  EXPECT_TRUE(transport_.take(kService).empty());
}

struct BadInput {
  const char* what;
  std::vector<uint8_t> bytes;
  StatusCode goodbye;  // kOk: no goodbye frame
  const char* logged;
};

std::vector<uint8_t> rawHeader(uint32_t size, uint16_t kind, uint16_t reserved) {
  std::vector<uint8_t> bytes = makeFrame(FrameKind::kHello, 1);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
  bytes[4] = static_cast<uint8_t>(kind);
  bytes[5] = static_cast<uint8_t>(kind >> 8);
  bytes[6] = static_cast<uint8_t>(reserved);
  bytes[7] = static_cast<uint8_t>(reserved >> 8);
  return bytes;
}

std::vector<BadInput> badInputs() {
  auto withTrailingByte = makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"a").u8(0); });
  return {
      {"unknown kind", rawHeader(0, 200, 0), kMalformedMessage, "malformed frame header"},
      {"reserved field set", rawHeader(0, 3, 1), kMalformedMessage, "malformed frame header"},
      {"oversized frame", rawHeader(static_cast<uint32_t>(wire::kMaxFramePayload + 1), 9, 0),
       kMessageTooLarge, "frame larger than the limit"},
      {"empty hello", makeFrame(FrameKind::kHello, 1), kMalformedMessage, "malformed hello"},
      {"hello with a trailing byte",
       makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion).u8(0); }),
       kMalformedMessage, "malformed hello"},
      {"lookup string longer than its frame",
       makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.u32(1000).u32(0); }), kMalformedMessage,
       "malformed lookup"},
      {"lookup with a trailing byte", withTrailingByte, kMalformedMessage, "malformed lookup"},
      {"truncated registration", makeFrame(FrameKind::kRegister, 1, [](auto& w) { w.u32(7); }),
       kMalformedMessage, "malformed registration"},
      {"replacing registration with a trailing byte",
       makeFrame(FrameKind::kRegisterReplacing, 1, [](auto& w) { w.u64(1).string(u"a").u8(0); }),
       kMalformedMessage, "malformed registration"},
      {"invoke without flags", makeFrame(FrameKind::kInvoke, 1, [](auto& w) { w.u64(1).u32(1); }),
       kMalformedMessage, "malformed invoke"},
      {"empty transaction reply", makeFrame(FrameKind::kTransactionReply, 1), kMalformedMessage,
       "malformed transaction reply"},
      {"a frame only the daemon sends",
       makeFrame(FrameKind::kTransaction, 1, [](auto& w) { w.u64(1).u32(1).u32(0); }),
       kMalformedMessage, "unexpected frame kind 11"},
      {"a lost name, which only the daemon tells",
       makeFrame(FrameKind::kNameLost, 1, [](auto& w) { w.string(u"a").i32(kPermissionDenied); }),
       kMalformedMessage, "unexpected frame kind 19"},
      {"goodbye", makeFrame(FrameKind::kGoodbye, 1, [](auto& w) { w.i32(0); }), kOk,
       "said goodbye"},
  };
}

TEST_F(DispatcherTest, DropsAPeerThatBreaksTheProtocolAndKeepsServingTheOthers) {
  for (const BadInput& input : badInputs()) {
    SCOPED_TRACE(input.what);
    const ConnectionId offender = 50;
    connect(offender, {500, 1000});
    ASSERT_EQ(registerName(offender, u"offender", 1), kOk);
    transport_.closed.clear();
    logText_.clear();

    std::vector<uint8_t> bytes = input.bytes;
    // Whatever follows the bad frame is never looked at.
    const auto more = makeFrame(FrameKind::kRegister, 2, [](auto& w) { w.u64(1).string(u"x"); });
    bytes.insert(bytes.end(), more.begin(), more.end());
    send(offender, bytes);

    const std::vector<InboundFrame> toOffender = transport_.take(offender);
    if (input.goodbye == kOk) {
      EXPECT_TRUE(toOffender.empty());
    } else {
      ASSERT_EQ(toOffender.size(), 1u);
      EXPECT_EQ(toOffender[0].header.kind, FrameKind::kGoodbye);
      EXPECT_EQ(statusOf(toOffender[0]), input.goodbye);
    }
    EXPECT_EQ(transport_.closed, std::set<ConnectionId>{offender});
    EXPECT_EQ(logText_,
              std::string(kLogPrefix) + "dropped pid 500, uid 1000: " + input.logged + "\n");
    send(offender, makeFrame(FrameKind::kLookup, 3, [](auto& w) { w.string(u"x"); }));
    EXPECT_TRUE(transport_.take(offender).empty());

    dispatcher_.peerClosed(offender);
    EXPECT_EQ(lookup(kCaller, u"offender").second, 0u);
    EXPECT_EQ(lookup(kCaller, u"x").second, 0u);
  }
}

TEST_F(DispatcherTest, LogsAPeerThatHangsUpInTheMiddleOfAFrame) {
  const auto frame = makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"alpha"); });
  dispatcher_.bytesReceived(kCaller, frame.data(), frame.size() - 1, now_);
  dispatcher_.peerClosed(kCaller);
  EXPECT_EQ(logText_, std::string(kLogPrefix) +
                          "dropped pid 101, uid 1001: disconnected in the middle of a frame\n");
  EXPECT_TRUE(transport_.sent[kCaller].empty());
}

class DispatcherListTest : public DispatcherTest {
 protected:
  DispatcherListTest() : DispatcherTest(DispatcherLimits{}) {}

  // Lists from `after` and returns the reply's names; *more gets its flag.
  std::vector<std::u16string> listPage(const std::u16string& after, bool* more) {
    send(kCaller, makeFrame(FrameKind::kList, 8, [&](auto& w) { w.string(after); }));
    const InboundFrame reply = onlyFrame(kCaller);
    EXPECT_EQ(reply.header.kind, FrameKind::kListReply);
    EXPECT_LE(reply.payload.size(), kMaxListPageBytes);
    wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = -1;
    uint8_t moreFlag = 0;
    uint32_t count = 0;
    EXPECT_TRUE(reader.i32(&status) && reader.u8(&moreFlag) && reader.u32(&count));
    EXPECT_EQ(status, kOk);
    std::vector<std::u16string> names(count);
    for (std::u16string& name : names) EXPECT_TRUE(reader.string(&name, wire::kMaxNameUnits));
    EXPECT_TRUE(reader.atEnd());
    *more = moreFlag != 0;
    return names;
  }
};

TEST_F(DispatcherListTest, ListsNamesInCodeUnitOrderAfterTheGivenOne) {
  for (const std::u16string name : {u"gamma", u"Alpha", u"beta", u"\x00e9t\x00e9", u"alpha"}) {
    ASSERT_EQ(registerName(kService, name, 1), kOk);
  }
  bool more = true;
  EXPECT_EQ(listPage(u"", &more),
            (std::vector<std::u16string>{u"Alpha", u"alpha", u"beta", u"gamma", u"\x00e9t\x00e9"}));
  EXPECT_FALSE(more);
  EXPECT_EQ(listPage(u"alpha", &more),
            (std::vector<std::u16string>{u"beta", u"gamma", u"\x00e9t\x00e9"}));
  EXPECT_EQ(listPage(u"b", &more),
            (std::vector<std::u16string>{u"beta", u"gamma", u"\x00e9t\x00e9"}));
  EXPECT_TRUE(listPage(u"\xffff", &more).empty());
  EXPECT_FALSE(more);
}

TEST_F(DispatcherListTest, PagesALongListAcrossSeveralFramesWithoutLosingAName) {
  // 5000 names of 255 units need about 2.5 MiB: 40 pages of at most 64 KiB.
  std::vector<std::u16string> registered;
  for (int i = 0; i < 5000; ++i) {
    // Registered out of order: a decreasing number, then padding to 255 units.
    const std::string number = std::to_string(100000 - i);
    std::u16string name(number.begin(), number.end());
    name.resize(wire::kMaxNameUnits, u'n');
    registered.push_back(name);
    const ConnectionId owner = 1000 + static_cast<ConnectionId>(i / 1000);
    if (i % 1000 == 0) connect(owner, {1, 1});
    ASSERT_EQ(registerName(owner, name, 1), kOk);
  }
  std::sort(registered.begin(), registered.end());
  std::vector<std::u16string> listed;
  size_t pages = 0;
  bool more = true;
  // Bounded: a reply that keeps saying "more" must fail the test, not hang it.
  for (; more && pages < 100; ++pages) {
    const std::vector<std::u16string> page = listPage(listed.empty() ? u"" : listed.back(), &more);
    ASSERT_FALSE(page.empty());
    listed.insert(listed.end(), page.begin(), page.end());
  }
  EXPECT_FALSE(more);
  EXPECT_GE(pages, 40u);
  EXPECT_EQ(listed, registered);
}

TEST_F(DispatcherTest, AddsNoReasonOfItsOwnWhenTheTransportExplainedTheDrop) {
  const auto frame = makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"alpha"); });
  dispatcher_.bytesReceived(kCaller, frame.data(), frame.size() - 1, now_);
  dispatcher_.peerClosed(kCaller, CloseCause::kDroppedAndLogged);
  EXPECT_EQ(logText_, "");
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(DispatcherTest, RefusesCallsToABusyServiceInsteadOfQueuingThem) {
  const uint64_t handle = serveAlpha();
  const size_t busyAt = DispatcherLimits{}.calls.busyOwnerQueuedBytes;
  // Room for a frame of 12 + 28 bytes (a kTransaction with an empty parcel), not one byte more.
  transport_.backlog[kService] = busyAt - 40;
  invoke(kCaller, 1, handle);
  EXPECT_EQ(forwardedSerial(), 1u);
  invoke(kCaller, 2, handle, {0});
  expectInvokeReply(kCaller, 2, kLimitReached);
  invoke(kSecondCaller, 3, handle, {0});
  expectInvokeReply(kSecondCaller, 3, kLimitReached);
  EXPECT_TRUE(transport_.take(kService).empty());
  EXPECT_TRUE(transport_.closed.empty());
  EXPECT_EQ(dispatcher_.callsInFlight(), 1u);
  const std::string busyLine = std::string(kLogPrefix) +
                               "refused a call from pid 101, uid 1001: its service is not "
                               "reading its calls (" +
                               std::to_string(busyAt - 40) +
                               " bytes queued); calls to it are refused until it catches up\n";
  EXPECT_EQ(occurrences(logText_, busyLine), 1u);
  EXPECT_EQ(occurrences(logText_, " code 5 flags 0 -> -87 (limit reached)\n"), 2u);
}

TEST_F(DispatcherTest, LogsABusyServiceAgainOnlyAfterItsQueueDrained) {
  const uint64_t handle = serveAlpha();
  const size_t busyAt = DispatcherLimits{}.calls.busyOwnerQueuedBytes;
  transport_.backlog[kService] = busyAt;
  invoke(kCaller, 1, handle);
  transport_.backlog[kService] = 1;  // one call squeezes in: still the same episode
  invoke(kCaller, 2, handle);
  transport_.backlog[kService] = busyAt;
  invoke(kCaller, 3, handle);
  transport_.backlog[kService] = 0;  // drained: the next refusal is news again
  invoke(kCaller, 4, handle);
  transport_.backlog[kService] = busyAt;
  invoke(kSecondCaller, 5, handle);
  EXPECT_EQ(transport_.take(kService).size(), 2u);
  EXPECT_EQ(occurrences(logText_, "pid 101, uid 1001: its service is not reading its calls"), 1u);
  EXPECT_EQ(occurrences(logText_, "pid 102, uid 1002: its service is not reading its calls"), 1u);
}

TEST(DispatcherNameCap, RefusesNewNamesOnceTheDaemonHoldsItsCapAndLogsWhyOnce) {
  std::string logText;
  DaemonLog log(false, &logText);
  RecordingTransport transport;
  DispatcherLimits limits;
  limits.maxNames = 1;
  Dispatcher dispatcher(limits, transport, log);
  const auto greet = [&](ConnectionId connection) {
    dispatcher.peerConnected(connection, {100, 1000}, Clock::time_point());
    const auto hello =
        makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); });
    dispatcher.bytesReceived(connection, hello.data(), hello.size(), Clock::time_point());
    transport.take(connection);
  };
  const auto registerName = [&](ConnectionId connection, const char16_t* name) {
    const auto frame = makeFrame(FrameKind::kRegister, 1, [&](auto& w) { w.u64(1).string(name); });
    dispatcher.bytesReceived(connection, frame.data(), frame.size(), Clock::time_point());
  };
  greet(kService);
  for (const char16_t* name : {u"one", u"two", u"three"}) registerName(kService, name);
  const std::vector<InboundFrame> replies = transport.take(kService);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(statusOf(replies[0]), kOk);
  EXPECT_EQ(statusOf(replies[1]), kLimitReached);
  EXPECT_EQ(statusOf(replies[2]), kLimitReached);
  const std::string refusedLine =
      "refused \"two\" to pid 100, uid 1000: daemon-wide name limit reached (1 names registered)\n";
  // Said once, not once per attempt.
  EXPECT_EQ(logText, std::string(kLogPrefix) + "registered \"one\" (pid 100, uid 1000)\n" +
                         std::string(kLogPrefix) + refusedLine);
  // Names freed: the next refusal is news again.
  dispatcher.peerClosed(kService);
  greet(kCaller);
  registerName(kCaller, u"one");
  registerName(kCaller, u"two");
  EXPECT_EQ(occurrences(logText, refusedLine), 2u);
}

TEST(DispatcherNameHeld, LogsRefusedRegistrationsOfAHeldNameAtMostOnceASecond) {
  std::string logText;
  DaemonLog log(false, &logText);
  RecordingTransport transport;
  Dispatcher dispatcher(DispatcherLimits(), transport, log);
  const auto send = [&](ConnectionId connection, const std::vector<uint8_t>& frame) {
    dispatcher.bytesReceived(connection, frame.data(), frame.size(), Clock::time_point());
  };
  for (const ConnectionId connection : {kService, kCaller}) {
    dispatcher.peerConnected(connection, {static_cast<pid_t>(connection), 1000},
                             Clock::time_point());
    send(connection,
         makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  }
  const auto alpha = makeFrame(FrameKind::kRegister, 2, [](auto& w) { w.u64(1).string(u"alpha"); });
  send(kService, alpha);
  for (int attempt = 0; attempt < 3; ++attempt) send(kCaller, alpha);
  EXPECT_EQ(occurrences(logText, "refused \"alpha\" to pid 21, uid 1000: held by pid 20, uid 1000"),
            1u);
}

}  // namespace
}  // namespace quorvel::manager

namespace quorvel::manager {
namespace {

class DispatcherRetryableInvokeTest : public DispatcherTest {
 protected:
  void invokeRetryable(ConnectionId caller, uint32_t serial, uint64_t handle,
                       const std::vector<uint8_t>& parcel = {}) {
    send(caller, makeFrame(FrameKind::kInvokeRetryable, serial, [&](auto& w) {
           w.u64(handle).u32(5).u32(0).bytes(parcel.data(), parcel.size());
         }));
  }

  void expectRefusal(ConnectionId caller, uint32_t serial) {
    const InboundFrame reply = onlyFrame(caller);
    EXPECT_EQ(reply.header.kind, FrameKind::kInvokeRefused);
    EXPECT_EQ(reply.header.serial, serial);
    EXPECT_EQ(reply.payload.size(), 4u);
    EXPECT_EQ(statusOf(reply), kLimitReached);
  }
};

TEST_F(DispatcherRetryableInvokeTest, RefusesBeyondTheCallersCapWithAFrameOfItsOwn) {
  const uint64_t handle = serveAlpha();
  for (uint32_t serial = 1; serial <= kPendingCap; ++serial) invokeRetryable(kCaller, serial, handle);
  invokeRetryable(kCaller, 99, handle);
  expectRefusal(kCaller, 99);
  EXPECT_EQ(transport_.take(kService).size(), kPendingCap);
}

TEST_F(DispatcherRetryableInvokeTest, RefusesACallToABusyServiceWithAFrameOfItsOwn) {
  const uint64_t handle = serveAlpha();
  transport_.backlog[kService] = DispatcherLimits{}.calls.busyOwnerQueuedBytes;
  invokeRetryable(kCaller, 7, handle);
  expectRefusal(kCaller, 7);
  EXPECT_TRUE(transport_.take(kService).empty());
}

TEST_F(DispatcherRetryableInvokeTest, AnswersEverythingElseAsAPlainInvoke) {
  const uint64_t handle = serveAlpha();
  invokeRetryable(kCaller, 1, handle + 100);
  expectInvokeReply(kCaller, 1, kDeadObject);
  invokeRetryable(kCaller, 2, handle, {1, 2});
  // The service's own "limit reached" passes as its answer, not as a refusal.
  replyFromService(forwardedSerial(), kLimitReached, {3});
  expectInvokeReply(kCaller, 2, kLimitReached, {3});
}

TEST_F(DispatcherTest, ListsEachNameWithTheHandleALookupGives) {
  ASSERT_EQ(registerName(kService, u"beta", 7), kOk);
  ASSERT_EQ(registerName(kService, u"alpha", 8), kOk);
  ASSERT_EQ(registerName(kService, u"also-beta", 7), kOk);
  send(kCaller, makeFrame(FrameKind::kListHandles, 8, [&](auto& w) { w.string(u"alpha"); }));
  const InboundFrame reply = onlyFrame(kCaller);
  EXPECT_EQ(reply.header.kind, FrameKind::kListHandlesReply);
  EXPECT_EQ(reply.header.serial, 8u);
  wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
  int32_t status = -1;
  uint8_t more = 1;
  uint32_t count = 0;
  ASSERT_TRUE(reader.i32(&status) && reader.u8(&more) && reader.u32(&count));
  EXPECT_EQ(status, kOk);
  EXPECT_EQ(more, 0);
  ASSERT_EQ(count, 2u);
  for (const std::u16string expected : {u"also-beta", u"beta"}) {
    std::u16string name;
    uint64_t handle = 0;
    ASSERT_TRUE(reader.string(&name, wire::kMaxNameUnits) && reader.u64(&handle));
    EXPECT_EQ(name, expected);
    EXPECT_EQ(handle, lookup(kCaller, expected).second);
  }
  EXPECT_TRUE(reader.atEnd());
}

// A root connection watching the names given (none: every call), attached.
class DispatcherMonitorTest : public DispatcherTest {
 protected:
  static constexpr ConnectionId kMonitor = 30;

  StatusCode watch(ConnectionId connection, const PeerIdentity& identity,
                   const std::vector<std::u16string>& names) {
    connect(connection, identity);
    send(connection, makeFrame(FrameKind::kMonitor, 9, [&](auto& w) {
           w.u32(static_cast<uint32_t>(names.size()));
           for (const std::u16string& name : names) w.string(name);
         }));
    const InboundFrame reply = onlyFrame(connection);
    EXPECT_EQ(reply.header.kind, FrameKind::kMonitorReply);
    return statusOf(reply);
  }

  std::vector<wire::MonitorEventFields> events(ConnectionId connection) {
    std::vector<wire::MonitorEventFields> read;
    for (const InboundFrame& frame : transport_.take(connection)) {
      EXPECT_EQ(frame.header.kind, FrameKind::kMonitorEvent);
      wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
      wire::MonitorEventFields fields;
      EXPECT_TRUE(wire::readMonitorEventFields(reader, &fields));
      read.push_back(fields);
    }
    return read;
  }
};

TEST_F(DispatcherMonitorTest, OnlyWhatThePolicyAllowsMayWatch) {
  EXPECT_EQ(watch(40, {140, 1000}, {}), kPermissionDenied);
  EXPECT_EQ(watch(41, {141, 1000}, {u"alpha"}), kPermissionDenied);
  EXPECT_EQ(watch(42, {142, 0}, {u"beta"}), kOk);
  EXPECT_EQ(watch(43, {143, 0}, {u"a\nb"}), kBadValue);
  connect(44, {144, 0});
  EXPECT_EQ(registerName(44, u"delta", 7), kOk);
  send(44, makeFrame(FrameKind::kMonitor, 9, [](auto& w) { w.u32(0); }));
  EXPECT_EQ(statusOf(onlyFrame(44)), kBadValue);  // it serves a name
  EXPECT_EQ(watch(45, {145, 0}, std::vector<std::u16string>(65, u"alpha")), kBadValue);
  EXPECT_FALSE(dispatcher_.isMonitor(40));
  EXPECT_FALSE(dispatcher_.isMonitor(45));
  EXPECT_TRUE(dispatcher_.isMonitor(42));
}

// Everyone registers and calls; each of the users watches what it is given.
AccessPolicy watchers(const std::vector<std::pair<uid_t, std::vector<std::u16string>>>& users) {
  PolicyRules rules;
  PolicyRule everyone;
  everyone.allow = true;
  everyone.actions[static_cast<size_t>(PolicyAction::kRegister)] = true;
  everyone.actions[static_cast<size_t>(PolicyAction::kCall)] = true;
  rules.rules.push_back(everyone);
  for (const auto& [uid, names] : users) {
    PolicyRule watch;
    watch.allow = true;
    watch.actions[static_cast<size_t>(PolicyAction::kMonitor)] = true;
    watch.users = {uid};
    watch.names.everyName = names.empty();
    for (const std::u16string& name : names) watch.names.patterns.push_back({name, false});
    rules.rules.push_back(watch);
  }
  return AccessPolicy(std::move(rules));
}

TEST_F(DispatcherMonitorTest, AReloadDropsTheMonitorsTheNewPolicyRefuses) {
  dispatcher_.setPolicy(watchers({{2000, {}}, {2001, {u"alpha"}}, {2002, {u"alpha"}}}));
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(watch(kMonitor, {150, 2000}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 1, {151, 2001}, {u"alpha"}), kOk);
  ASSERT_EQ(watch(kMonitor + 2, {152, 2002}, {u"alpha"}), kOk);
  ASSERT_EQ(watch(kMonitor + 3, {153, 0}, {}), kOk);
  logText_.clear();
  // 2000 may now watch "alpha" alone, not everything; 2002 nothing.
  dispatcher_.setPolicy(watchers({{2000, {u"alpha"}}, {2001, {u"alpha"}}}));
  for (const ConnectionId dropped : {kMonitor, kMonitor + 2}) {
    const InboundFrame goodbye = onlyFrame(dropped);
    EXPECT_EQ(goodbye.header.kind, FrameKind::kGoodbye);
    EXPECT_EQ(statusOf(goodbye), kPermissionDenied);
    EXPECT_EQ(transport_.closed.count(dropped), 1u);
    EXPECT_FALSE(dispatcher_.isMonitor(dropped));
  }
  EXPECT_EQ(logText_, std::string(kLogPrefix) +
                          "dropped pid 150, uid 2000: the reloaded access policy no "
                          "longer lets it monitor\n" +
                          std::string(kLogPrefix) +
                          "dropped pid 152, uid 2002: the reloaded access policy no "
                          "longer lets it monitor\n");
  invoke(kCaller, 60, alpha);
  replyFromService(forwardedSerial(), kOk, {});
  EXPECT_TRUE(events(kMonitor).empty());
  EXPECT_TRUE(events(kMonitor + 2).empty());
  EXPECT_EQ(events(kMonitor + 1).size(), 2u);  // the call and its answer
  EXPECT_EQ(events(kMonitor + 3).size(), 2u);  // root's stays
  // Its close, when the transport gets to it, adds nothing to the log.
  logText_.clear();
  dispatcher_.peerClosed(kMonitor);
  EXPECT_EQ(logText_, "");
}

TEST_F(DispatcherMonitorTest, CopiesEachCallAndItsAnswerUnderTheNameWatched) {
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(registerName(kService, u"beta", 7), kOk);  // a second name of the object
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 1, {151, 0}, {u"beta", u"gamma"}), kOk);
  ASSERT_EQ(watch(kMonitor + 2, {152, 0}, {u"gamma"}), kOk);
  invoke(kCaller, 60, alpha, {1, 2, 3});
  replyFromService(forwardedSerial(), kOk, {4});
  transport_.take(kCaller);
  invoke(kCaller, 61, alpha + 100);  // no object: refused at once
  transport_.take(kCaller);

  const std::vector<wire::MonitorEventFields> all = events(kMonitor);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].kind, wire::MonitorEventKind::kCall);
  EXPECT_EQ(all[0].name, u"alpha");
  EXPECT_EQ(all[0].caller.uid, 1001u);
  EXPECT_EQ(all[0].caller.pid, 101);
  EXPECT_EQ(all[0].handle, alpha);
  EXPECT_EQ(all[0].code, 5u);
  EXPECT_EQ(all[1].kind, wire::MonitorEventKind::kReply);
  EXPECT_EQ(all[1].callId, all[0].callId);
  EXPECT_EQ(all[1].status, kOk);
  EXPECT_EQ(all[2].name, u"");
  EXPECT_EQ(all[3].status, kDeadObject);
  EXPECT_NE(all[3].callId, all[0].callId);

  const std::vector<wire::MonitorEventFields> named = events(kMonitor + 1);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].name, u"beta");
  EXPECT_EQ(named[1].name, u"beta");
  EXPECT_TRUE(events(kMonitor + 2).empty());
}

TEST_F(DispatcherMonitorTest, BuildsEachEventOnceAndSharesItWithEveryMonitorOfOneName) {
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(registerName(kService, u"beta", 7), kOk);
  // Three see the call as alpha (two watch everything), one as beta.
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 1, {151, 0}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 2, {152, 0}, {u"alpha"}), kOk);
  ASSERT_EQ(watch(kMonitor + 3, {153, 0}, {u"beta"}), kOk);
  invoke(kCaller, 60, alpha, std::vector<uint8_t>(4096, 0x5a));
  replyFromService(forwardedSerial(), kOk, {4});

  const std::vector<SharedFrame>& first = transport_.sharedSent[kMonitor];
  ASSERT_EQ(first.size(), 2u);  // the call and its answer
  for (const ConnectionId other : {kMonitor + 1, kMonitor + 2}) {
    const std::vector<SharedFrame>& frames = transport_.sharedSent[other];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], first[0]);  // the very same buffer, not an equal copy
    EXPECT_EQ(frames[1], first[1]);
    EXPECT_EQ(transport_.sent[other], transport_.sent[kMonitor]);
  }
  const std::vector<SharedFrame>& beta = transport_.sharedSent[kMonitor + 3];
  ASSERT_EQ(beta.size(), 2u);
  EXPECT_NE(beta[0], first[0]);
  EXPECT_EQ(events(kMonitor + 3)[0].name, u"beta");
}

TEST_F(DispatcherMonitorTest, DropsCopiesPastItsQueueAndSaysHowManyBeforeTheNextThatFits) {
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  transport_.backlog[kMonitor] = MonitorLimits{}.queuedBytes;
  for (uint32_t serial = 70; serial < 73; ++serial) {
    invoke(kCaller, serial, alpha);
    replyFromService(forwardedSerial(), kOk, {});
    expectInvokeReply(kCaller, serial, kOk);  // the caller is served all the same
  }
  EXPECT_TRUE(events(kMonitor).empty());
  transport_.backlog[kMonitor] = 0;
  invoke(kCaller, 73, alpha);
  const std::vector<wire::MonitorEventFields> resumed = events(kMonitor);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0].kind, wire::MonitorEventKind::kLost);
  EXPECT_EQ(resumed[0].lostCount, 6u);
  EXPECT_EQ(resumed[1].kind, wire::MonitorEventKind::kCall);
}

TEST_F(DispatcherMonitorTest, AMonitorOnlyReceivesAndIsNeverIdle) {
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  now_ += kIdleTimeout * 3;
  dispatcher_.expireDeadlines(now_);
  EXPECT_EQ(transport_.closed.count(kMonitor), 0u);
  send(kMonitor, makeFrame(FrameKind::kLookup, 3, [](auto& w) { w.string(u"alpha"); }));
  EXPECT_EQ(transport_.closed.count(kMonitor), 1u);
  EXPECT_TRUE(contains(logText_, "while monitoring"));
}

TEST_F(DispatcherListTest, KeepsAPageOfNamesWithHandlesWithinThePageLimit) {
  // 300 names of 255 units: about 155 KiB with their handles, so three pages.
  size_t listed = 0;
  for (int i = 0; i < 300; ++i) {
    std::u16string name(wire::kMaxNameUnits, u'a');
    name[0] = static_cast<char16_t>(u'A' + i / 26 % 26);
    name[1] = static_cast<char16_t>(u'a' + i % 26);
    name[2] = static_cast<char16_t>(u'a' + i / 676);
    ASSERT_EQ(registerName(kService, name, 1), kOk);
  }
  std::u16string after;
  for (bool more = true; more;) {
    send(kCaller, makeFrame(FrameKind::kListHandles, 9, [&](auto& w) { w.string(after); }));
    const InboundFrame reply = onlyFrame(kCaller);
    ASSERT_LE(reply.payload.size(), kMaxListPageBytes);
    wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = -1;
    uint8_t moreFlag = 0;
    uint32_t count = 0;
    ASSERT_TRUE(reader.i32(&status) && reader.u8(&moreFlag) && reader.u32(&count));
    ASSERT_GT(count, 0u);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t handle = 0;
      ASSERT_TRUE(reader.string(&after, wire::kMaxNameUnits) && reader.u64(&handle));
      EXPECT_NE(handle, 0u);
    }
    listed += count;
    more = moreFlag != 0;
  }
  EXPECT_EQ(listed, 300u);
}

}  // namespace
}  // namespace quorvel::manager
