// LogThrottle: at most one log line per second for each kind of repeated
// event (a quota refused, a deadline passed), so that a hostile peer that
// trips a rule thousands of times costs a handful of lines. The next line
// written for a kind says how many were left out since the last one.
// Borrows the log, which must outlive it; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "service_manager/daemon_log.h"

namespace quorvel::manager {

enum class ThrottledEvent {
  kConnectionRefused,
  kNameQuota,
  kNameHeld,  // a registration of a name another connection holds
  kCallQuota,
  kByteQuota,
  kHelloDeadline,
  kFrameDeadline,
  kIdleTimeout,
  kHelloCap,
  // What the access policy refused: registrations and calls apart, so that a
  // flood of one kind cannot hide the other.
  kPolicyDeniedRegister,
  kPolicyDeniedCall,
  kMonitorRefused,
  // A user over its share of one service; a caller refused new calls, or a
  // reply, while it leaves its replies unread.
  kServiceShare,
  kCallerBacklog,
  kReplyWithheld,
  // Descriptors refused for a user's quota, or that a receiver could not be sent.
  kDescriptorQuota,
  kDescriptorsUndeliverable,
  kCount,  // not an event: the number of kinds
};

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  explicit LogThrottle(DaemonLog& log) : log_(log) {}

  // Writes the line unless a line of this kind was written less than
  // kInterval ago (then it is only counted). Under -v every line is written.
  void line(ThrottledEvent event, Clock::time_point now, const std::string& text);

 private:
  struct State {
    bool wroteOnce = false;
    Clock::time_point lastWritten;
    size_t suppressed = 0;
  };

  DaemonLog& log_;
  std::array<State, static_cast<size_t>(ThrottledEvent::kCount)> states_{};
};

}  // namespace quorvel::manager
