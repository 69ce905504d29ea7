#include "service_manager/wake_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::manager {

WakeTimer::WakeTimer() : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

bool WakeTimer::wakeBy(Clock::time_point at) {
  if (armedFor_ && *armedFor_ <= at) return true;
  // steady_clock counts CLOCK_MONOTONIC's time; a time at or before its
  // epoch is already due, and zero would disarm the timer instead.
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const int64_t nanoseconds = sinceEpoch > 0 ? sinceEpoch : 1;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
  armedFor_ = at;
  return true;
}

void WakeTimer::fired() {
  uint64_t expirations = 0;
  (void)retryOnInterrupt([&] { return ::read(timer_.get(), &expirations, sizeof(expirations)); });
  armedFor_.reset();
}

}  // namespace quorvel::manager
