// A user's share of one service, and callers that leave their replies
// unread: what the forwarder refuses or withholds, and that each ending of a
// call gives its share back.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

constexpr ConnectionId kCallerSibling = 23;  // another connection of kCaller's user
constexpr ConnectionId kRootCaller = 24;
constexpr size_t kOwnerShare = 1000;
constexpr size_t kCallerBacklog = 5000;
constexpr size_t kCallerReplyRoom = 6000;
constexpr size_t kUserReplyRoom = 20000;
// A kTransaction carrying a parcel of n bytes.
constexpr size_t transactionBytes(size_t n) { return 12 + 28 + n; }
// A kInvokeReply carrying a parcel of n bytes.
constexpr size_t invokeReplyBytes(size_t n) { return 12 + 4 + n; }

// Shrinks the byte limits so a few calls reach them; the constants above are the values the tests
// compute against.
DispatcherLimits sharingLimits() {
  DispatcherLimits limits = testLimits();
  limits.calls.maxPendingPerCaller = 16;
  limits.calls.ownerShareBytesPerUid = kOwnerShare;
  limits.calls.callerBacklogBytes = kCallerBacklog;
  limits.calls.callerReplyRoomBytes = kCallerReplyRoom;
  limits.calls.userReplyRoomBytes = kUserReplyRoom;
  return limits;
}

class DispatcherSharingTest : public DispatcherTest {
 protected:
  // kCallerSibling shares kCaller's uid 1001. The log is cleared so each test matches only the
  // lines its own calls write.
  DispatcherSharingTest() : DispatcherTest(sharingLimits()) {
    connect(kCallerSibling, {103, 1001});
    connect(kRootCaller, {104, 0});
    logText_.clear();
  }
};

TEST_F(DispatcherSharingTest, KeepsEachUserWithinItsShareOfOneService) {
  const uint64_t handle = serveAlpha();
  // Calls of any size go while less than the share waits...
  const std::vector<uint8_t> under(kOwnerShare / 2 - transactionBytes(0) - 1);
  invoke(kCaller, 1, handle, under);
  invoke(kCaller, 2, handle, std::vector<uint8_t>(3 * kOwnerShare));
  EXPECT_EQ(transport_.take(kService).size(), 2u);
  // ...and none once it is held, from any connection of the same user...
  invoke(kCaller, 3, handle);
  expectInvokeReply(kCaller, 3, kLimitReached);
  // A retryable call is refused with a kInvokeRefused frame rather than an invoke reply.
  invokeRetryable(kCallerSibling, 4, handle);
  const InboundFrame refusal = onlyFrame(kCallerSibling);
  EXPECT_EQ(refusal.header.kind, FrameKind::kInvokeRefused);
  EXPECT_EQ(statusOf(refusal), kLimitReached);
  // ...while another user's calls, and root's, go through.
  invoke(kSecondCaller, 5, handle, std::vector<uint8_t>(2 * kOwnerShare));
  // Root's two calls of 2040 bytes each both go through, together well past 1000, so no share is
  // applied to uid 0.
  invoke(kRootCaller, 6, handle, std::vector<uint8_t>(2 * kOwnerShare));
  invoke(kRootCaller, 7, handle, std::vector<uint8_t>(2 * kOwnerShare));
  EXPECT_EQ(transport_.take(kService).size(), 3u);
  EXPECT_TRUE(contains(logText_, "refused a call from pid 101, uid 1001: its user has " +
                                     std::to_string(transactionBytes(under.size()) +
                                                    transactionBytes(3 * kOwnerShare)) +
                                     " bytes of calls waiting for the same service, its share\n"))
      << logText_;
}

TEST_F(DispatcherSharingTest, GivesAUserItsShareBackHoweverItsCallEnds) {
  enum class Ending { kAnswered, kTimedOut, kCallerGone };
  const std::pair<const char*, Ending> endings[] = {
      {"answered", Ending::kAnswered},
      {"timed out", Ending::kTimedOut},
      {"caller gone", Ending::kCallerGone},
  };
  const uint64_t handle = serveAlpha();
  // Each ending uses a fresh connection, since kCallerGone closes the holder.
  ConnectionId holder = 30;
  for (const auto& [what, ending] : endings) {
    SCOPED_TRACE(what);
    connect(holder, {105, 1001});
    // A 1000-byte parcel makes a 1040-byte transaction that fills the share, so the sibling's call
    // right after it is refused.
    invoke(holder, 1, handle, std::vector<uint8_t>(kOwnerShare));
    const uint32_t held = forwardedSerial();
    invoke(kCallerSibling, 2, handle);
    expectInvokeReply(kCallerSibling, 2, kLimitReached);
    switch (ending) {
      case Ending::kAnswered:
        replyFromService(held, kOk, {});
        break;
      case Ending::kTimedOut:
        // Moves the clock exactly one call timeout ahead, enough for expireDeadlines to end the
        // held call.
        now_ += kCallTimeout;
        dispatcher_.expireDeadlines(now_);
        break;
      case Ending::kCallerGone:
        dispatcher_.peerClosed(holder);
        break;
    }
    invoke(kCallerSibling, 3, handle);
    replyFromService(forwardedSerial(), kOk, {});  // the share was free again
    expectInvokeReply(kCallerSibling, 3, kOk);
    // Every call of this iteration has ended, so nothing from it stays tracked.
    EXPECT_EQ(dispatcher_.callsInFlight(), 0u);
    ++holder;
  }
}

TEST_F(DispatcherSharingTest, RefusesNewCallsFromACallerThatLeavesItsRepliesUnread) {
  const uint64_t handle = serveAlpha();
  // One byte past the backlog limit refuses the caller's calls.
  transport_.backlog[kCaller] = kCallerBacklog + 1;
  invoke(kCaller, 1, handle);
  expectInvokeReply(kCaller, 1, kLimitReached);
  invokeRetryable(kCaller, 2, handle);
  EXPECT_EQ(onlyFrame(kCaller).header.kind, FrameKind::kInvokeRefused);
  EXPECT_TRUE(contains(
      logText_, "refused a call from pid 101, uid 1001: " + std::to_string(kCallerBacklog + 1) +
                    " bytes queued for it are still unread\n"))
      << logText_;
  // Exactly at the limit is allowed again, so only a backlog above the limit refuses.
  transport_.backlog[kCaller] = kCallerBacklog;
  invoke(kCaller, 3, handle);
  EXPECT_EQ(transport_.take(kService).size(), 1u);
}

struct ReplyRoomCase {
  const char* what;
  size_t callerBacklog;
  size_t userBacklog;
  size_t parcelBytes;
  bool delivered;
};

TEST_F(DispatcherSharingTest, AnswersLimitReachedForAReplyItsCallerHasNoRoomFor) {
  // Worked sizes: a 100-byte parcel makes a 116-byte reply, and 5884 + 116 = 6000 fits exactly;
  // 5884 + 117 = 6001 is one byte past; 19883 + 118 = 20001 overflows the user's room; a reply
  // with no parcel is 16 bytes and is delivered even with both rooms full.
  const ReplyRoomCase cases[] = {
      {"fits the caller's room exactly", kCallerReplyRoom - invokeReplyBytes(100), 0, 100, true},
      {"one byte past the caller's room", kCallerReplyRoom - invokeReplyBytes(101) + 1, 0, 101,
       false},
      {"past its user's room", 0, kUserReplyRoom - invokeReplyBytes(102) + 1, 102, false},
      {"a bare status always fits", kCallerReplyRoom, kUserReplyRoom, 0, true},
  };
  const uint64_t handle = serveAlpha();
  uint32_t serial = 1;
  for (const ReplyRoomCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Backlogs are cleared before the call so it is not refused on arrival, and set just before
    // the reply, so only the reply is judged against them.
    transport_.backlog[kCaller] = 0;
    transport_.userBacklog[kCaller] = 0;
    invoke(kCaller, serial, handle);
    const uint32_t forwarded = forwardedSerial();
    transport_.backlog[kCaller] = c.callerBacklog;
    transport_.userBacklog[kCaller] = c.userBacklog;
    // Filler that starts no parcel item, so it is carried untouched.
    const std::vector<uint8_t> parcel(c.parcelBytes, 0xEE);
    replyFromService(forwarded, kOk, parcel);
    if (c.delivered) {
      expectInvokeReply(kCaller, serial, kOk, parcel);
    } else {
      // A withheld reply is replaced by a bare kLimitReached answer to the same serial.
      expectInvokeReply(kCaller, serial, kLimitReached);
      EXPECT_TRUE(contains(
          logText_, "withheld a reply of " + std::to_string(c.parcelBytes) +
                        " bytes from pid 101, uid 1001: " + std::to_string(c.callerBacklog) +
                        " bytes queued for it are still unread, " + std::to_string(c.userBacklog) +
                        " held for its user\n"))
          << logText_;
    }
    // In none of the cases does withholding a reply close a connection.
    EXPECT_TRUE(transport_.closed.empty());
    ++serial;
  }
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
