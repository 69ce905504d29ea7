// The options every service program shares: where the manager is, whether to
// start in the background, where to record the process id, where to log, and
// whether to outlive the manager. Plain values pointing into the command
// line, which outlives them.
#pragma once

#include <vector>

#include "program_support/command_line.h"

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

// The ids of the shared options. A program numbers its own below
// kFirstLaunchOption.
enum LaunchOptionId : int {
  kFirstLaunchOption = 1000,
  kOptSocket = kFirstLaunchOption,
  kOptDaemon,
  kOptPidFile,
  kOptLogFile,
  kOptExitWithManager,
};

// The help lines that depend on what the program registers.
struct LaunchOptionHelp {
  const char* daemon;
  const char* pidFile;
  const char* logFile;
  const char* exitWithManager;
};

// The shared options' declarations, for a program to put after its own.
std::vector<OptionDeclaration> launchOptionDeclarations(const LaunchOptionHelp& help);

// Applies a shared option; false when id is not one of them.
bool applyLaunchOption(int id, const char* argument, LaunchOptions* options);

}  // namespace quorvel::services
