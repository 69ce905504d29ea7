// The stress program's restart check: a root service holds a name, the
// service manager is killed (SIGKILL) and started again several times while
// an unprivileged user keeps trying to register that name; each time the
// name must go back to its service and never to the squatter. Run as root,
// before any thread is started. Not thread-safe.
#pragma once

#include <string>

namespace quorvel::bench {

inline constexpr const char* kSquattedName = "settings";

struct SquatOutcome {
  bool ran = false;  // false: the scenario could not be set up (see note)
  int restarts = 0;
  int squatterWon = 0;  // restarts after which the squatter held the name
  int serviceBack = 0;  // restarts after which the root service answered under it
  std::string note;
  bool passed = false;
};

// backBoundMs: how long after each restart the service has to be answering
// under the name again.
SquatOutcome runRestartSquat(int restarts, int backBoundMs);

}  // namespace quorvel::bench
