/*
 * Exercises UidQuotas with a cap of 32 connections, 4 per user and 1000 bytes per user. It checks
 * the per-user limit, the root reserve, byte totals summed across connections and root's
 * exemption. One test also covers LogThrottle, which writes one line per event kind per second.
 */
#include "service_manager/uid_quotas.h"

#include <gtest/gtest.h>

#include <string>

#include "service_manager/log_throttle.h"

namespace quorvel::manager {
namespace {

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

TEST(UidQuotas, CapsEachUserAndKeepsTheLastSixteenthOfTheConnectionsForRoot) {
  // The fields are, in order, the daemon-wide cap, the per-user connection limit and the per-user
  // byte quota.
  UidQuotas quotas(UidQuotaLimits{32, 4, 1000});
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(quotas.admitConnection(kAlice), ConnectionRefusal::kNone);
    quotas.connectionOpened(kAlice);
  }
  EXPECT_EQ(quotas.admitConnection(kAlice), ConnectionRefusal::kUserFull);
  // Other users fill up to the reserve: 32 less 2.
  for (uid_t uid = 2000; quotas.admitConnection(uid) == ConnectionRefusal::kNone; ++uid) {
    ASSERT_LT(uid, 2100u);
    quotas.connectionOpened(uid);
  }
  EXPECT_EQ(quotas.connections(), 30u);
  // Bob holds no connections, yet he is refused as daemon-full because only the root reserve is
  // left.
  EXPECT_EQ(quotas.admitConnection(kBob), ConnectionRefusal::kDaemonFull);
  for (int i = 0; i < 2; ++i) {
    // Root takes the two reserved slots, bringing the total to 32.
    ASSERT_EQ(quotas.admitConnection(0), ConnectionRefusal::kNone);
    quotas.connectionOpened(0);
  }
  EXPECT_EQ(quotas.admitConnection(0), ConnectionRefusal::kDaemonFull);
  // Closing one of Alice's connections frees a slot, which root may then take.
  quotas.connectionClosed(kAlice);
  EXPECT_EQ(quotas.connectionsOf(kAlice), 3u);
  EXPECT_EQ(quotas.admitConnection(0), ConnectionRefusal::kNone);
}

TEST(UidQuotas, CountsTheBytesOfEveryConnectionOfAUserButNeverRoots) {
  UidQuotas quotas(UidQuotaLimits{32, 4, 1000});
  quotas.bytesHeldChanged(kAlice, 0, 600);
  quotas.bytesHeldChanged(kAlice, 0, 400);
  // Bytes from two of Alice's connections add up to exactly 1000; the quota check is strict, so
  // she is not yet over it.
  EXPECT_EQ(quotas.quotaBytesOf(kAlice), 1000u);
  EXPECT_FALSE(quotas.overByteQuota(kAlice));
  quotas.bytesHeldChanged(kAlice, 400, 401);
  EXPECT_TRUE(quotas.overByteQuota(kAlice));
  EXPECT_FALSE(quotas.overByteQuota(kBob));
  // Root's megabyte is tracked but never counted against any quota.
  quotas.bytesHeldChanged(0, 0, 1 << 20);
  EXPECT_FALSE(quotas.overByteQuota(0));
  EXPECT_EQ(quotas.quotaBytesOf(0), 0u);
  quotas.bytesHeldChanged(kAlice, 401, 0);
  quotas.bytesHeldChanged(kAlice, 600, 0);
  EXPECT_EQ(quotas.quotaBytesOf(kAlice), 0u);
}

TEST(LogThrottle, WritesOneLineOfAKindPerSecondAndCountsTheRest) {
  std::string text;
  DaemonLog log(false, &text);
  LogThrottle throttle(log);
  const LogThrottle::Clock::time_point start;
  throttle.line(ThrottledEvent::kHelloDeadline, start, "a");
  // "b" at 10 ms and "c" at 999 ms are counted; "d" at one second is written with the count of 2
  // attached, and kIdleTimeout is throttled separately.
  throttle.line(ThrottledEvent::kHelloDeadline, start + std::chrono::milliseconds(10), "b");
  throttle.line(ThrottledEvent::kHelloDeadline, start + std::chrono::milliseconds(999), "c");
  throttle.line(ThrottledEvent::kIdleTimeout, start + std::chrono::milliseconds(999), "other");
  throttle.line(ThrottledEvent::kHelloDeadline, start + std::chrono::seconds(1), "d");
  const std::string prefix(kLogPrefix);
  EXPECT_EQ(text, prefix + "a\n" + prefix + "other\n" + prefix +
                      "d (2 more like it since the last such line)\n");
}

}  // namespace
}  // namespace quorvel::manager
