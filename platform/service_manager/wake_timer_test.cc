#include "service_manager/wake_timer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

namespace quorvel::manager {
namespace {

using Clock = WakeTimer::Clock;
using std::chrono::milliseconds;

// Whether the timer goes off within `bound`, and how long it took.
bool goesOffWithin(const WakeTimer& timer, milliseconds bound, milliseconds* took) {
  const Clock::time_point start = Clock::now();
  pollfd watched{timer.fd(), POLLIN, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(bound.count()));
  *took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return ready == 1;
}

// Each case arms the timer twice, `first` and then `second` from now, and
// it must go off after the earlier of the two: a later wake-up never
// postpones one already set.
struct TwoWakeUps {
  const char* what;
  milliseconds first;
  milliseconds second;
  milliseconds expected;
};

TEST(WakeTimer, GoesOffAtTheEarlierOfTwoWakeUps) {
  const TwoWakeUps cases[] = {
      {"a later one leaves the earlier set", milliseconds(40), milliseconds(60000),
       milliseconds(40)},
      {"an earlier one brings it forward", milliseconds(60000), milliseconds(40), milliseconds(40)},
      {"one already past goes off at once", milliseconds(60000), milliseconds(-5), milliseconds(0)},
  };
  for (const TwoWakeUps& c : cases) {
    SCOPED_TRACE(c.what);
    WakeTimer timer;
    ASSERT_TRUE(timer.valid());
    const Clock::time_point now = Clock::now();
    ASSERT_TRUE(timer.wakeBy(now + c.first));
    ASSERT_TRUE(timer.wakeBy(now + c.second));
    EXPECT_EQ(timer.armedFor(), now + std::min(c.first, c.second));
    milliseconds took{};
    ASSERT_TRUE(goesOffWithin(timer, milliseconds(5000), &took));
    EXPECT_GE(took, c.expected - milliseconds(1));
    timer.fired();
    EXPECT_FALSE(timer.armedFor());
  }
}

TEST(WakeTimer, IsQuietOnceFiredUntilSetAgain) {
  WakeTimer timer;
  ASSERT_TRUE(timer.valid());
  ASSERT_TRUE(timer.wakeBy(Clock::now()));
  milliseconds took{};
  ASSERT_TRUE(goesOffWithin(timer, milliseconds(5000), &took));
  timer.fired();
  EXPECT_FALSE(goesOffWithin(timer, milliseconds(50), &took));
  // Unset after it went off, so a later wake-up arms it again.
  ASSERT_TRUE(timer.wakeBy(Clock::now() + milliseconds(20)));
  EXPECT_TRUE(goesOffWithin(timer, milliseconds(5000), &took));
}

TEST(WakeTimer, ATimeBeforeTheClocksStartIsDueAtOnce) {
  WakeTimer timer;
  ASSERT_TRUE(timer.valid());
  ASSERT_TRUE(timer.wakeBy(Clock::time_point{}));
  milliseconds took{};
  EXPECT_TRUE(goesOffWithin(timer, milliseconds(5000), &took));
}

}  // namespace
}  // namespace quorvel::manager
