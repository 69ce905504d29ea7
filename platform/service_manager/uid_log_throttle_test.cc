/*
 * Drives UidLogThrottle with explicit time points and compares the captured log text. The tests
 * cover a burst written as one line plus a summary, separation by user and by kind, forgetting a
 * quiet user, the line count of a long steady stream, and the exemptions for root and for a
 * verbose log.
 */
#include "service_manager/uid_log_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::manager {
namespace {

using Clock = UidLogThrottle::Clock;
using std::chrono::milliseconds;

// The prefix that each captured log line starts with, as the expected texts below assume.
constexpr const char* kPrefix = "quorvel-service-manager: ";

std::string lines(std::initializer_list<std::string> texts) {
  std::string all;
  for (const std::string& text : texts) all += kPrefix + text + "\n";
  return all;
}

class UidLogThrottleTest : public ::testing::Test {
 protected:
  // built_ counts how often the text lambda runs, so the tests can prove that counted lines are
  // never built.
  void registered(uid_t uid, Clock::time_point at, const std::string& name) {
    throttle_.line(PeerLineKind::kRegistered, uid, at, [&] {
      ++built_;
      return "registered \"" + name + "\"";
    });
  }

  std::string captured_;
  // Constructed with false, where WritesEveryLineWhenVerbose passes true, so this log is the one
  // whose lines get throttled.
  DaemonLog log_{false, &captured_};
  UidLogThrottle throttle_{log_};
  Clock::time_point start_ = Clock::now();
  int built_ = 0;
};

TEST_F(UidLogThrottleTest, WritesTheFirstLineOfABurstAndSummarisesTheRestOnceItsSecondIsOver) {
  // Five registrations at 0 to 4 ms fall in one second: only n0 is written, and the other four are
  // counted.
  for (int i = 0; i < 5; ++i) registered(65534, start_ + milliseconds(i), "n" + std::to_string(i));
  EXPECT_EQ(captured_, lines({"registered \"n0\""}));
  EXPECT_EQ(built_, 1) << "a line that is only counted must not be built";

  // The check is due at start + 1000 ms, so a flush at 999 ms writes nothing yet.
  throttle_.flush(start_ + milliseconds(999));
  EXPECT_EQ(captured_, lines({"registered \"n0\""}));
  throttle_.flush(start_ + milliseconds(1000));
  EXPECT_EQ(captured_, lines({"registered \"n0\"",
                              "uid 65534 registered 4 more names since the last such line"}));
}

TEST_F(UidLogThrottleTest, KeepsUsersAndKindsApart) {
  registered(65534, start_, "a");
  registered(65533, start_, "b");
  throttle_.line(PeerLineKind::kDropped, 65534, start_, [] { return std::string("dropped x"); });
  throttle_.line(PeerLineKind::kDropped, 65534, start_, [] { return std::string("dropped y"); });
  throttle_.line(PeerLineKind::kUnregistered, 65534, start_, [] { return std::string("gone"); });
  // Only the dropped-connections entry counted a line; the other entries had nothing counted, are
  // not written to within the interval, and are dropped without a summary.
  throttle_.flush(start_ + UidLogThrottle::kInterval);
  EXPECT_EQ(captured_,
            lines({"registered \"a\"", "registered \"b\"", "dropped x", "gone",
                   "uid 65534 had 1 more connections dropped since the last such line"}));
}

TEST_F(UidLogThrottleTest, ForgetsAQuietUserSoItsNextLineIsWrittenInFull) {
  registered(65534, start_, "a");
  // At exactly one interval nothing is counted and now - lastWritten is not below kInterval, so
  // the entry is erased and no check remains.
  throttle_.flush(start_ + UidLogThrottle::kInterval);
  EXPECT_EQ(throttle_.trackedForTest(), 0u);
  EXPECT_FALSE(throttle_.nextFlush().has_value());
  // At 1500 ms the user is new again, so "b" is written in full.
  registered(65534, start_ + milliseconds(1500), "b");
  EXPECT_EQ(captured_, lines({"registered \"a\"", "registered \"b\""}));
}

TEST_F(UidLogThrottleTest, ASteadyStreamCostsOneSummaryASecond) {
  // 16,384 registrations over four seconds: a handful of lines, not 16,384.
  for (int i = 0; i < 16384; ++i) {
    // Each time is i * 4000 / 16384 ms, about four registrations per millisecond over 0 to 3999
    // ms; flushing before each registration mimics the event loop.
    const Clock::time_point at = start_ + milliseconds(i * 4000 / 16384);
    throttle_.flush(at);
    registered(65534, at, "n");
  }
  // The 10 s flush writes the last summary and sets a check for 11 s; the 20 s flush finds nothing
  // counted and forgets the entry. That gives one full line and about four summaries.
  throttle_.flush(start_ + std::chrono::seconds(10));
  throttle_.flush(start_ + std::chrono::seconds(20));
  size_t count = 0;
  for (const char c : captured_) count += c == '\n';
  EXPECT_LE(count, 6u) << captured_;
  EXPECT_EQ(throttle_.trackedForTest(), 0u);
}

// Root (uid 0) skips countedOnly() entirely, so two lines in the same instant are both written.
TEST_F(UidLogThrottleTest, WritesEveryLineOfRoot) {
  registered(0, start_, "a");
  registered(0, start_, "b");
  EXPECT_EQ(captured_, lines({"registered \"a\"", "registered \"b\""}));
}

TEST(UidLogThrottle, WritesEveryLineWhenVerbose) {
  std::string captured;
  DaemonLog log(true, &captured);
  UidLogThrottle throttle(log);
  const Clock::time_point now = Clock::now();
  throttle.line(PeerLineKind::kRegistered, 1, now, [] { return std::string("a"); });
  throttle.line(PeerLineKind::kRegistered, 1, now, [] { return std::string("b"); });
  EXPECT_EQ(captured, lines({"a", "b"}));
}

}  // namespace
}  // namespace quorvel::manager
