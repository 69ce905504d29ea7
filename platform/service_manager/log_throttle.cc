/*
 * Each event kind keeps its own State in states_, indexed by the enum value.
 */
#include "service_manager/log_throttle.h"

namespace quorvel::manager {

void LogThrottle::line(ThrottledEvent event, Clock::time_point now, const std::string& text) {
  State& state = states_[static_cast<size_t>(event)];
  // The first line of a kind always passes because wroteOnce is false. Lines at 0, 300 and 1200 ms
  // write, count, then write "(1 more…)".
  if (!log_.verbose() && state.wroteOnce && now - state.lastWritten < kInterval) {
    ++state.suppressed;
    return;
  }
  if (state.suppressed == 0) {
    log_.warning(text);
  } else {
    log_.warning(text + " (" + std::to_string(state.suppressed) +
                 " more like it since the last such line)");
  }
  state.wroteOnce = true;
  state.lastWritten = now;
  state.suppressed = 0;
}

}  // namespace quorvel::manager
