// WakeTimer: the one timer the event loop sleeps on, so that it can wait in
// epoll_wait without a timeout. A wait with a timeout arms and cancels a
// kernel timer every time; a daemon forwarding calls waits twice a call with
// the same far deadline, so the timer is armed only when a wake-up is wanted
// earlier than the one already set, and waking early is harmless (the loop
// then finds nothing due and sets it again). Owns its descriptor; not
// thread-safe.
#pragma once

#include <chrono>
#include <optional>

#include "base/unique_fd.h"

namespace quorvel::manager {

class WakeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  WakeTimer();

  // False when the kernel gave no timer: the loop then waits with timeouts.
  bool valid() const { return timer_.valid(); }
  // The descriptor to watch: readable once the timer has gone off.
  int fd() const { return timer_.get(); }

  // Makes sure the timer goes off no later than `at`; arms it only when it
  // is unset or set for later. False when the kernel refused.
  bool wakeBy(Clock::time_point at);
  // Takes the expiry the descriptor reports; the timer is unset after it.
  void fired();

  std::optional<Clock::time_point> armedFor() const { return armedFor_; }

 private:
  UniqueFd timer_;
  std::optional<Clock::time_point> armedFor_;
};

}  // namespace quorvel::manager
