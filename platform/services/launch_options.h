// The options every service program shares: where the manager is, whether to
// start in the background, and where to record the process id. Plain values
// pointing into the command line, which outlives them.
#pragma once

namespace quorvel::services {

struct LaunchOptions {
  const char* socketPath = nullptr;  // null: serviceManagerPath()
  bool daemon = false;
  const char* pidFile = nullptr;
};

// How a command-line parse ended.
enum class ParseOutcome { kRun, kHelp, kUsageError };

}  // namespace quorvel::services
