// The options every service program shares: where the manager is, whether to
// start in the background, where to record the process id, where to log, and
// whether to outlive the manager. Plain values pointing into the command
// line, which outlives them.
#pragma once

namespace quorvel::services {

struct LaunchOptions {
  const char* socketPath = nullptr;  // null: serviceManagerPath()
  bool daemon = false;
  const char* pidFile = nullptr;
  const char* logFile = nullptr;  // null: standard error, or the system log after --daemon
  // --exit-with-manager: end with status 1 when the manager goes away instead
  // of waiting for it to come back and registering every name again.
  bool exitWithManager = false;
};

// How a command-line parse ended.
enum class ParseOutcome { kRun, kHelp, kVersion, kUsageError };

}  // namespace quorvel::services
