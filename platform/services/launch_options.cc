#include "services/launch_options.h"

namespace quorvel::services {

std::vector<option> withLaunchOptions(std::initializer_list<option> own) {
  std::vector<option> table(own);
  table.insert(table.end(), {
                                {"socket", required_argument, nullptr, kOptSocket},
                                {"daemon", no_argument, nullptr, kOptDaemon},
                                {"pid-file", required_argument, nullptr, kOptPidFile},
                                {"log-file", required_argument, nullptr, kOptLogFile},
                                {"exit-with-manager", no_argument, nullptr, kOptExitWithManager},
                                {"help", no_argument, nullptr, kOptHelp},
                                {"version", no_argument, nullptr, kOptVersion},
                                {nullptr, 0, nullptr, 0},
                            });
  return table;
}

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

std::string badOptionMessage(int id, char** argv) {
  // optopt names a short option; a long one is the word just scanned.
  const std::string word = optopt > 0 && optopt < kFirstProgramOption
                               ? std::string("-") + static_cast<char>(optopt)
                               : std::string(argv[optind - 1]);
  return (id == ':' ? "option needs a value: " : "unknown option: ") + word;
}

}  // namespace quorvel::services
