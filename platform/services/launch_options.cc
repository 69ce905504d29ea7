/*
 * Declares the shared launch options and maps each parsed option id onto a LaunchOptions field; a
 * program's parser passes here the ids it does not own.
 */
#include "services/launch_options.h"

#include "program_support/manager_socket_option.h"

namespace quorvel::services {

std::vector<OptionDeclaration> launchOptionDeclarations(const LaunchOptionHelp& help) {
  // Daemon and exit-with-manager declare no value, so they are plain flags; the two path options
  // each take one.
  return {
      managerSocketOption(kOptSocket),
      {.id = kOptDaemon, .name = "daemon", .help = help.daemon},
      {.id = kOptPidFile,
       .name = "pid-file",
       .value = OptionValue::kPath,
       .valueWord = "PATH",
       .help = help.pidFile},
      {.id = kOptLogFile,
       .name = "log-file",
       .value = OptionValue::kPath,
       .valueWord = "PATH",
       .help = help.logFile},
      {.id = kOptExitWithManager, .name = "exit-with-manager", .help = help.exitWithManager},
  };
}

// Path options keep the argument pointer itself rather than a copy, and the flag cases ignore it;
// false leaves the id to the caller's own handling.
bool applyLaunchOption(int id, const char* argument, LaunchOptions* options) {
  switch (id) {
    case kOptSocket:
      options->socketPath = argument;
      return true;
    case kOptDaemon:
      options->daemon = true;
      return true;
    case kOptPidFile:
      options->pidFile = argument;
      return true;
    case kOptLogFile:
      options->logFile = argument;
      return true;
    case kOptExitWithManager:
      options->exitWithManager = true;
      return true;
    default:
      return false;
  }
}

}  // namespace quorvel::services
