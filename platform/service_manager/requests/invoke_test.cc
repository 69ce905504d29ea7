// kInvoke and kInvokeRetryable, through the dispatcher: forwarding, the
// caller's credentials, the limits that refuse a call, and what the access
// policy refuses (a registration too, beside the calls).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

// Traces one call end to end: the caller's kInvoke reaches the owner as a kTransaction naming
// object 7, the caller's credentials, code, flags and raw parcel. The owner's reply then returns
// as a kInvokeReply under the caller's own serial 77.
TEST_F(DispatcherTest, ForwardsACallToTheOwnerAndItsReplyToTheCaller) {
  const uint64_t handle = serveAlpha();
  // Parcel bytes travel as they are, valid parcel or not.
  const std::vector<uint8_t> request = {1, 2, 3, 0xff};
  send(kCaller, makeFrame(FrameKind::kInvoke, 77, [&](auto& w) {
         w.u64(handle).u32(0x5F4E5446).u32(0x12).bytes(request.data(), request.size());
       }));
  const InboundFrame forwarded = onlyFrame(kService);
  ASSERT_EQ(forwarded.header.kind, FrameKind::kTransaction);
  wire::PayloadReader reader(forwarded.payload.data(), forwarded.payload.size());
  wire::TransactionFields fields;
  ASSERT_TRUE(wire::readTransactionFields(reader, &fields));
  EXPECT_EQ(fields.objectId, 7u);
  EXPECT_EQ(fields.code, 0x5F4E5446u);
  EXPECT_EQ(fields.flags, 0x12u);  // bits other than one-way pass unchanged
  // The caller as its connection's credentials name it (kCaller: pid 101, uid 1001).
  EXPECT_EQ(fields.caller.pid, 101);
  EXPECT_EQ(fields.caller.uid, 1001u);
  EXPECT_EQ(fields.caller.gid, 0u);
  EXPECT_EQ(std::vector<uint8_t>(reader.rest(), reader.rest() + reader.remaining()), request);
  // Nothing goes back to the caller until the owner answers.
  EXPECT_TRUE(transport_.take(kCaller).empty());

  // -1234 is no known status, which is why the log line ends in "(unknown status)"; the payload
  // still passes through intact.
  replyFromService(forwarded.header.serial, -1234, {9, 8, 7});
  expectInvokeReply(kCaller, 77, -1234, {9, 8, 7});
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  // The log writes the code and flags in decimal.
  EXPECT_TRUE(contains(logText_, "invoke from pid 101: handle " + std::to_string(handle) +
                                     " code 1598968902 flags 18 -> -1234 (unknown status)\n"));
}

// Two owners: kService on the current protocol and kLegacyService greeted with the legacy version.
// Calls from two callers reach kService each stamped with its own pid and uid, and the call to the
// legacy owner arrives without caller fields.
TEST_F(DispatcherTest, NamesEachCallerByItsOwnCredentialsAndSparesLegacyOwnersTheFields) {
  constexpr ConnectionId kLegacyService = 70;
  constexpr ConnectionId kRootCaller = 71;
  // Connected by hand rather than through connect so that it can greet with the legacy version
  // itself.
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
  // This call goes to the legacy owner, so kService receives only the first two.
  invoke(kRootCaller, 82, oldHandle, request);
  const std::vector<InboundFrame> toService = transport_.take(kService);
  ASSERT_EQ(toService.size(), 2u);
  // In send order: kSecondCaller as pid 102, uid 1002, then the root caller as pid 300, uid 0.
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
  // The payload is the fixed legacy header plus the two parcel bytes and nothing more, so no
  // caller fields were inserted.
  ASSERT_EQ(toLegacy.payload.size(), wire::kLegacyTransactionFixedBytes + request.size());
  EXPECT_EQ(std::vector<uint8_t>(toLegacy.payload.end() - 2, toLegacy.payload.end()), request);
}

// Both callers use serial 1. The owner still sees two distinct serials, and replies sent in
// reverse order still reach the right caller with the right payload.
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

// A handle never handed out (12345) and the handle of an owner that has closed are both answered
// kDeadObject, and nothing is written to the closed owner.
TEST_F(DispatcherTest, AnswersDeadObjectForAHandleNobodyServes) {
  invoke(kCaller, 3, 12345);
  expectInvokeReply(kCaller, 3, kDeadObject);
  const uint64_t handle = serveAlpha();
  dispatcher_.peerClosed(kService);
  invoke(kCaller, 4, handle);
  expectInvokeReply(kCaller, 4, kDeadObject);
  EXPECT_TRUE(transport_.take(kService).empty());
}

// Closing the owner answers each of its pending calls kDeadObject: two to kCaller and one to
// kSecondCaller, leaving no call in flight.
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

// kService calls its own object twice and is called once by kCaller. When it closes, only kCaller
// receives a kDeadObject, exactly once, and all three calls leave the in-flight count.
TEST_F(DispatcherTest, EndsEveryCallOfAServiceThatCalledItsOwnObjectWhenItGoes) {
  // The service is caller and owner of the same calls: each must end once.
  const uint64_t handle = serveAlpha();
  ASSERT_EQ(lookup(kService, u"alpha").second, handle);
  invoke(kService, 1, handle);
  invoke(kCaller, 2, handle);
  invoke(kService, 3, handle);
  EXPECT_EQ(transport_.take(kService).size(), 3u);
  EXPECT_EQ(dispatcher_.callsInFlight(), 3u);
  dispatcher_.peerClosed(kService);
  expectInvokeReply(kCaller, 2, kDeadObject);
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  // No second kDeadObject for the same call.
  EXPECT_TRUE(transport_.take(kCaller).empty());
}

// kPendingCap calls fill kCaller's places, so the next one is refused kLimitReached. The cap is
// per connection, so the owner receives kPendingCap + 1 frames once kSecondCaller's call is
// counted.
TEST_F(DispatcherTest, LimitsTheCallsOneCallerHasInFlight) {
  const uint64_t handle = serveAlpha();
  for (uint32_t serial = 1; serial <= kPendingCap; ++serial) invoke(kCaller, serial, handle);
  invoke(kCaller, 99, handle);
  expectInvokeReply(kCaller, 99, kLimitReached);
  // Other callers are not held back by this one.
  invoke(kSecondCaller, 1, handle);
  EXPECT_EQ(transport_.take(kService).size(), kPendingCap + 1);
}

// Each round fills every place and answers every call. The second round is forwarded in full only
// because the replies of the first released their places.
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

// A dispatcher of its own with a per-user quota of 4. Connection 20 (uid 1000) owns "alpha",
// connections 21 and 22 share uid 1001, and connection 23 is root.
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
  // Drops the hello and register replies so that later takes see only the calls.
  transport.sent.clear();
  const auto invokeFrom = [&](ConnectionId caller, uint32_t serial) {
    // Every call addresses handle 1 directly, without a lookup.
    send(caller, makeFrame(FrameKind::kInvoke, serial, [](auto& w) { w.u64(1).u32(5).u32(0); }));
  };
  // Calls 1–4 from uid 1001's two connections fill its quota of 4, and call 5 is refused. Root's
  // three calls pass, so the owner receives 4 + 3 frames.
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
  // Closing connection 21 frees its three places, so call 9 from connection 22 is forwarded.
  invokeFrom(22, 9);
  EXPECT_EQ(transport.take(20).size(), 1u);
}

// The owner's user already holds kBusyUserBytes queued, so a new call is refused with
// kLimitReached instead of being queued behind them.
TEST_F(DispatcherTest, RefusesCallsToAServiceWhoseUserHoldsTooManyBytes) {
  const uint64_t handle = serveAlpha();
  transport_.userBacklog[kService] = kBusyUserBytes;
  invoke(kCaller, 1, handle);
  expectInvokeReply(kCaller, 1, kLimitReached);
  EXPECT_TRUE(transport_.take(kService).empty());
}

TEST_F(DispatcherTest, RefusesARequestParcelAboveTheLimit) {
  const uint64_t handle = serveAlpha();
  // One byte past kMaxParcelBytes gives kMessageTooLarge, and the owner receives nothing.
  invoke(kCaller, 1, handle, std::vector<uint8_t>(kMaxParcelBytes + 1, 0));
  expectInvokeReply(kCaller, 1, kMessageTooLarge);
  EXPECT_TRUE(transport_.take(kService).empty());
}

// With the backlog 40 bytes short of busyAt, the first call (a 40-byte frame) fits and is
// forwarded. Calls 2 and 3, each carrying a 1-byte parcel, would need 41 bytes, so both are
// refused whatever their caller.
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
  // A busy owner is refused calls but never disconnected, and its one accepted call stays in
  // flight.
  EXPECT_TRUE(transport_.closed.empty());
  EXPECT_EQ(dispatcher_.callsInFlight(), 1u);
  const std::string busyLine = std::string(kLogPrefix) +
                               "refused a call from pid 101, uid 1001: its service is not "
                               "reading its calls (" +
                               std::to_string(busyAt - 40) +
                               " bytes queued); calls to it are refused until it catches up\n";
  // Two refusals produce one busy-service line but two result lines.
  EXPECT_EQ(occurrences(logText_, busyLine), 1u);
  EXPECT_EQ(occurrences(logText_, " code 5 flags 0 -> -87 (limit reached)\n"), 2u);
}

// Calls 1 and 3 are refused during one busy episode and logged once. Calls 2 and 4 go through, and
// the zero backlog before call 4 ends the episode, so the refusal of call 5 is logged again. The
// owner therefore receives two frames.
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

// A retryable call refused by the dispatcher's own limits gets a kInvokeRefused frame whose 4-byte
// payload holds only the status.
class DispatcherRetryableInvokeTest : public DispatcherTest {
 protected:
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
  for (uint32_t serial = 1; serial <= kPendingCap; ++serial)
    invokeRetryable(kCaller, serial, handle);
  invokeRetryable(kCaller, 99, handle);
  expectRefusal(kCaller, 99);
  // The refused call was not forwarded; only the first kPendingCap were.
  EXPECT_EQ(transport_.take(kService).size(), kPendingCap);
}

TEST_F(DispatcherRetryableInvokeTest, RefusesACallToABusyServiceWithAFrameOfItsOwn) {
  const uint64_t handle = serveAlpha();
  transport_.backlog[kService] = DispatcherLimits{}.calls.busyOwnerQueuedBytes;
  invokeRetryable(kCaller, 7, handle);
  expectRefusal(kCaller, 7);
  EXPECT_TRUE(transport_.take(kService).empty());
}

// An unknown handle and an owner's own kLimitReached both come back as ordinary kInvokeReply
// frames; kInvokeRefused is kept for the dispatcher's own refusals.
TEST_F(DispatcherRetryableInvokeTest, AnswersEverythingElseAsAPlainInvoke) {
  const uint64_t handle = serveAlpha();
  invokeRetryable(kCaller, 1, handle + 100);
  expectInvokeReply(kCaller, 1, kDeadObject);
  invokeRetryable(kCaller, 2, handle, {1, 2});
  // The service's own "limit reached" passes as its answer, not as a refusal.
  replyFromService(forwardedSerial(), kLimitReached, {3});
  expectInvokeReply(kCaller, 2, kLimitReached, {3});
}

// The only rule lets uid 1000 register, so uid 1001's register and both its calls are denied
// without reaching the owner. Denial lines are limited to one per kind per second, and the
// suppressed ones are counted on the next line written.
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
  // No rule allows calls, so every call is denied.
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
  // Register and call denials are separate kinds, so each gets its own line. The second call,
  // denied in the same second, is left out of the log.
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
  // everyName is turned off, so this rule admits only calls to names matching the pattern.
  PolicyRule calls;
  calls.allow = true;
  calls.actions[static_cast<size_t>(PolicyAction::kCall)] = true;
  calls.names.everyName = false;
  calls.names.patterns.push_back({prefix, true});
  rules.rules.push_back(calls);
  return AccessPolicy(std::move(rules));
}

// Object 7 first holds "closed.b" and "open.a", and calls to it pass through "open.a". When
// "open.a" moves to object 8, calls to 7 are denied and calls to 8 pass. Each policy reload
// re-judges the names already registered, and names registered after a reload count too.
TEST_F(DispatcherTest, ChecksACallByEveryNameItsObjectHasNowThroughReloads) {
  dispatcher_.setPolicy(callsOnlyTo(u"open."));
  ASSERT_EQ(registerName(kService, u"closed.b", 7), kOk);
  ASSERT_EQ(registerName(kService, u"open.a", 7), kOk);
  // This handle names object 7 no matter which of its names was used for the lookup.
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

// A query with an empty parcel reaches the owner even though no call rule matches "closed.a". The
// same query carrying four parcel bytes is denied and logged with the query code.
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

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
