// The options every service program shares: where the manager is, whether to
// start in the background, where to record the process id and where to log.
// Plain values pointing into the command line, which outlives them.
#pragma once

namespace quorvel::services {

struct LaunchOptions {
  const char* socketPath = nullptr;  // null: serviceManagerPath()
  bool daemon = false;
  const char* pidFile = nullptr;
  const char* logFile = nullptr;  // null: standard error, or the system log after --daemon
};

// How a command-line parse ended.
enum class ParseOutcome { kRun, kHelp, kVersion, kUsageError };

}  // namespace quorvel::services
