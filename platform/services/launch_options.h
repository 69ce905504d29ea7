// The options every service program shares: where the manager is, whether to
// start in the background, where to record the process id, where to log, and
// whether to outlive the manager. Plain values pointing into the command
// line, which outlives them.
#pragma once

#include <getopt.h>

#include <initializer_list>
#include <string>
#include <vector>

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

// getopt_long ids. A program numbers its own long options from
// kFirstProgramOption; the shared ones below come after them.
enum LaunchOptionId : int {
  kFirstProgramOption = 256,
  kOptSocket = 1024,
  kOptDaemon,
  kOptPidFile,
  kOptLogFile,
  kOptExitWithManager,
  kOptHelp,
  kOptVersion,
};

// A getopt_long table: the program's own options, then the shared ones
// (including --help and --version), then the terminating entry.
std::vector<option> withLaunchOptions(std::initializer_list<option> own);

// Applies a shared option other than --help and --version; false when id is
// not one of them.
bool applyLaunchOption(int id, const char* argument, LaunchOptions* options);

// The message for getopt_long's ':' (missing value) or '?' (unknown option)
// that it has just returned while scanning argv.
std::string badOptionMessage(int id, char** argv);

}  // namespace quorvel::services
