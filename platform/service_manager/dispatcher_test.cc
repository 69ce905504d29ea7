// The dispatcher's own rules, whatever the request: the hello comes first, a
// peer gets a turn at a time, and a peer that breaks the protocol is dropped
// and told why.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

// Connection 60 is set up with peerConnected() alone rather than connect(), so it never greets;
// its first frame is a lookup, which the log names as frame kind 3, and that alone is enough to
// end it with a malformed-message goodbye and a close.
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

// Each lookup in the burst gets one reply, so the number of replies counts the frames handled; the
// burst is ten frames longer than one turn allows.
TEST_F(DispatcherTest, HandlesOneTurnOfABurstAndKeepsTheRestPending) {
  std::vector<uint8_t> burst;
  for (uint32_t serial = 1; serial <= kFramesPerTurn + 10; ++serial) {
    const auto frame = makeFrame(FrameKind::kLookup, serial, [](auto& w) { w.string(u"x"); });
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  send(kCaller, burst);
  // All the frames arrive in a single bytesReceived() call, yet only one turn's worth is answered
  // and the rest stays buffered as pending input.
  EXPECT_EQ(transport_.take(kCaller).size(), kFramesPerTurn);
  EXPECT_TRUE(dispatcher_.hasPendingInput(kCaller));
  EXPECT_GT(dispatcher_.bufferedInput(kCaller), 0u);
  // The second turn answers the ten frames left over, in order, which is why the last reply's
  // serial is kFramesPerTurn + 10.
  dispatcher_.continueInput(kCaller, now_);
  const std::vector<InboundFrame> rest = transport_.take(kCaller);
  ASSERT_EQ(rest.size(), 10u);
  EXPECT_EQ(rest.back().header.serial, kFramesPerTurn + 10);
  EXPECT_FALSE(dispatcher_.hasPendingInput(kCaller));
}

// One protocol breach: the bytes that commit it, the status of the goodbye the daemon sends back,
// and the reason the log gives for the drop.
struct BadInput {
  const char* what;
  std::vector<uint8_t> bytes;
  StatusCode goodbye;  // kOk: no goodbye frame
  const char* logged;
};

// Builds a frame whose 8-byte header is written by hand, all fields little-endian: size in bytes
// 0-3, kind in 4-5 and the last field in 6-7, so no encoder check can stop an invalid header; e.g.
// a size of 0x01020304 becomes 04 03 02 01. The rest comes from an empty hello.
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
  // A lookup that is well formed except for one extra byte after its name, which must be refused
  // rather than ignored.
  auto withTrailingByte = makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"a").u8(0); });
  return {
      {"unknown kind", rawHeader(0, 200, 0), kMalformedMessage, "malformed frame header"},
      {"too many descriptors", rawHeader(0, 3, 65), kMalformedMessage, "malformed frame header"},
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

// Every case reuses connection 50: it connects, greets and registers "offender" afresh, and
// peerClosed() at the end frees the id and the name for the next case.
TEST_F(DispatcherTest, DropsAPeerThatBreaksTheProtocolAndKeepsServingTheOthers) {
  for (const BadInput& input : badInputs()) {
    SCOPED_TRACE(input.what);
    const ConnectionId offender = 50;
    connect(offender, {500, 1000});
    ASSERT_EQ(registerName(offender, u"offender", 1), kOk);
    // Cleared so that only the drop caused by this case's bytes is checked, and not the
    // registration before it.
    transport_.closed.clear();
    logText_.clear();

    std::vector<uint8_t> bytes = input.bytes;
    // Whatever follows the bad frame is never looked at.
    const auto more = makeFrame(FrameKind::kRegister, 2, [](auto& w) { w.u64(1).string(u"x"); });
    bytes.insert(bytes.end(), more.begin(), more.end());
    send(offender, bytes);

    const std::vector<InboundFrame> toOffender = transport_.take(offender);
    // A peer that says goodbye itself is closed without one in return, but it is still logged as
    // dropped.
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
    // Once a peer is being dropped, its later bytes are ignored, so this lookup gets no reply.
    send(offender, makeFrame(FrameKind::kLookup, 3, [](auto& w) { w.string(u"x"); }));
    EXPECT_TRUE(transport_.take(offender).empty());

    dispatcher_.peerClosed(offender);
    // A handle of 0 from the lookup means the name is gone: the offender's name went with its
    // close, and "x" was never registered.
    EXPECT_EQ(lookup(kCaller, u"offender").second, 0u);
    EXPECT_EQ(lookup(kCaller, u"x").second, 0u);
  }
}

// Everything but the last byte of a lookup is sent, so a frame is left half read when the close
// comes.
TEST_F(DispatcherTest, LogsAPeerThatHangsUpInTheMiddleOfAFrame) {
  const auto frame = makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"alpha"); });
  dispatcher_.bytesReceived(kCaller, frame.data(), frame.size() - 1, now_);
  dispatcher_.peerClosed(kCaller);
  EXPECT_EQ(logText_, std::string(kLogPrefix) +
                          "dropped pid 101, uid 1001: disconnected in the middle of a frame\n");
  // A half frame is never answered; only the log line marks the cut.
  EXPECT_TRUE(transport_.sent[kCaller].empty());
}

// Same cut frame as above, but the transport reports that it already logged the drop, so the
// dispatcher adds no line of its own.
TEST_F(DispatcherTest, AddsNoReasonOfItsOwnWhenTheTransportExplainedTheDrop) {
  const auto frame = makeFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"alpha"); });
  dispatcher_.bytesReceived(kCaller, frame.data(), frame.size() - 1, now_);
  dispatcher_.peerClosed(kCaller, CloseCause::kDroppedAndLogged);
  EXPECT_EQ(logText_, "");
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
