#include "service_manager/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service_manager/test_peers.h"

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

DispatcherLimits testLimits() {
  DispatcherLimits limits;
  limits.calls.callTimeout = kCallTimeout;
  limits.calls.maxPendingPerCaller = kPendingCap;
  limits.maxNamesPerConnection = kNameCap;
  return limits;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DispatcherTest : public ::testing::Test {
 protected:
  explicit DispatcherTest(DispatcherLimits limits = testLimits())
      : dispatcher_(limits, transport_, log_) {
    dispatcher_.peerConnected(kService, {100, 1000});
    dispatcher_.peerConnected(kCaller, {101, 1001});
    dispatcher_.peerConnected(kSecondCaller, {102, 1002});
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

  StatusCode registerName(ConnectionId connection, const std::u16string& name, uint64_t id) {
    send(connection, makeFrame(FrameKind::kRegister, 40, [&](auto& w) { w.u64(id).string(name); }));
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

TEST_F(DispatcherTest, AnswersHelloWithTheCallTimeoutCallCapAndFeaturesAndRefusesAnotherVersion) {
  send(kCaller, makeFrame(FrameKind::kHello, 9, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  send(kCaller, makeFrame(FrameKind::kHello, 10, [](auto& w) { w.u32(99); }));
  const std::vector<InboundFrame> replies = transport_.take(kCaller);
  ASSERT_EQ(replies.size(), 2u);
  for (const InboundFrame& reply : replies) {
    EXPECT_EQ(reply.header.kind, FrameKind::kHelloReply);
    wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = 0;
    uint32_t timeout = 0;
    uint32_t callCap = 0;
    uint32_t features = 0;
    ASSERT_TRUE(reader.i32(&status) && reader.u32(&timeout) && reader.u32(&callCap) &&
                reader.u32(&features) && reader.atEnd());
    EXPECT_EQ(status, reply.header.serial == 9 ? kOk : kBadValue);
    EXPECT_EQ(timeout, 1000u);
    EXPECT_EQ(callCap, kPendingCap);
    EXPECT_EQ(features, wire::kFeatureListHandles | wire::kFeatureRetryableInvoke);
  }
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
  EXPECT_EQ(registerName(kService, u"e\x1b[2J", 7), kLimitReached);
  dispatcher_.peerClosed(kService);
  EXPECT_EQ(lookup(kCaller, u"alpha").second, 0u);
  const std::string prefix(kLogPrefix);
  EXPECT_TRUE(contains(logText_, prefix + "registered \"alpha\" (pid 100, uid 1000)\n"));
  EXPECT_TRUE(contains(logText_, prefix +
                                     "refused \"alpha\" to pid 101, uid 1001: held by pid 100, "
                                     "uid 1000\n"));
  EXPECT_TRUE(contains(logText_, prefix +
                                     "refused \"e\\u001b[2J\" to pid 100, uid 1000: name limit "
                                     "reached (4 names on its connection)\n"));
  EXPECT_TRUE(contains(logText_, prefix + "unregistered \"alpha\" (pid 100, uid 1000): connection "
                                          "closed\n"));
}

TEST_F(DispatcherTest, LogsWhoseNameWasReplaced) {
  dispatcher_.peerConnected(30, {300, 1000});
  EXPECT_EQ(registerName(kService, u"alpha", 7), kOk);
  EXPECT_EQ(registerName(30, u"alpha", 1), kOk);
  EXPECT_TRUE(contains(logText_,
                       "registered \"alpha\" (pid 300, uid 1000), replacing pid 100, "
                       "uid 1000\n"));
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
  uint64_t objectId = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  ASSERT_TRUE(reader.u64(&objectId) && reader.u32(&code) && reader.u32(&flags));
  EXPECT_EQ(objectId, 7u);
  EXPECT_EQ(code, 0x5F4E5446u);
  EXPECT_EQ(flags, 0x11u);
  EXPECT_EQ(std::vector<uint8_t>(reader.rest(), reader.rest() + reader.remaining()), request);
  EXPECT_TRUE(transport_.take(kCaller).empty());

  replyFromService(forwarded.header.serial, -1234, {9, 8, 7});
  expectInvokeReply(kCaller, 77, -1234, {9, 8, 7});
  EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
  EXPECT_TRUE(contains(logText_, "invoke from pid 101: handle " + std::to_string(handle) +
                                     " code 1598968902 flags 17 -> -1234 (unknown status)\n"));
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
  ASSERT_EQ(dispatcher_.nextCallDeadline(), now_ + kCallTimeout);
  dispatcher_.expireCalls(now_ + kCallTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(transport_.take(kCaller).empty());
  dispatcher_.expireCalls(now_ + kCallTimeout);
  expectInvokeReply(kCaller, 5, kTimedOut);
  EXPECT_FALSE(dispatcher_.nextCallDeadline().has_value());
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
      {"lookup string longer than its frame",
       makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.u32(1000).u32(0); }), kMalformedMessage,
       "malformed lookup"},
      {"lookup with a trailing byte", withTrailingByte, kMalformedMessage, "malformed lookup"},
      {"truncated registration", makeFrame(FrameKind::kRegister, 1, [](auto& w) { w.u32(7); }),
       kMalformedMessage, "malformed registration"},
      {"invoke without flags", makeFrame(FrameKind::kInvoke, 1, [](auto& w) { w.u64(1).u32(1); }),
       kMalformedMessage, "malformed invoke"},
      {"empty transaction reply", makeFrame(FrameKind::kTransactionReply, 1), kMalformedMessage,
       "malformed transaction reply"},
      {"a frame only the daemon sends",
       makeFrame(FrameKind::kTransaction, 1, [](auto& w) { w.u64(1).u32(1).u32(0); }),
       kMalformedMessage, "unexpected frame kind 11"},
      {"goodbye", makeFrame(FrameKind::kGoodbye, 1, [](auto& w) { w.i32(0); }), kOk,
       "said goodbye"},
  };
}

TEST_F(DispatcherTest, DropsAPeerThatBreaksTheProtocolAndKeepsServingTheOthers) {
  for (const BadInput& input : badInputs()) {
    SCOPED_TRACE(input.what);
    const ConnectionId offender = 50;
    dispatcher_.peerConnected(offender, {500, 1000});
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
    if (i % 1000 == 0) dispatcher_.peerConnected(owner, {1, 1});
    ASSERT_EQ(registerName(owner, name, 1), kOk);
  }
  std::sort(registered.begin(), registered.end());
  std::vector<std::u16string> listed;
  size_t pages = 0;
  bool more = true;
  while (more) {
    const std::vector<std::u16string> page = listPage(listed.empty() ? u"" : listed.back(), &more);
    ASSERT_FALSE(page.empty());
    listed.insert(listed.end(), page.begin(), page.end());
    ++pages;
  }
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
  // Room for a frame of 12 + 16 bytes, not one byte more.
  transport_.backlog[kService] = busyAt - 28;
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
                               std::to_string(busyAt - 28) +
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
  dispatcher.peerConnected(kService, {100, 1000});
  for (const char16_t* name : {u"one", u"two", u"three"}) {
    const auto frame = makeFrame(FrameKind::kRegister, 1, [&](auto& w) { w.u64(1).string(name); });
    dispatcher.bytesReceived(kService, frame.data(), frame.size(), Clock::time_point());
  }
  const std::vector<InboundFrame> replies = transport.take(kService);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(statusOf(replies[0]), kOk);
  EXPECT_EQ(statusOf(replies[1]), kLimitReached);
  EXPECT_EQ(statusOf(replies[2]), kLimitReached);
  // Said once, not once per attempt.
  EXPECT_EQ(logText, std::string(kLogPrefix) + "registered \"one\" (pid 100, uid 1000)\n" +
                         std::string(kLogPrefix) +
                         "refused \"two\" to pid 100, uid 1000: daemon-wide name limit reached "
                         "(1 names registered)\n");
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
