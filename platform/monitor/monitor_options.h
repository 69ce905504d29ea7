// The command line of quorvel-monitor: where the manager is, the output
// format and the names to watch. Parsing is separate from running so the
// rules can be tested without a manager. Values point into argv.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "program_support/command_line.h"

namespace quorvel::monitor {

inline constexpr const char* kProgram = "quorvel-monitor";

struct MonitorOptions {
  const char* socketPath = nullptr;  // null: the client library's default
  bool json = false;
  std::vector<std::u16string> names;  // none: every call
};

// Parses argv (argv[0] is the program). On kUsageError *error holds the
// one-line reason.
ParseOutcome parseMonitorOptions(int argc, char** argv, MonitorOptions* options,
                                 std::string* error);

// The monitor's options and its --help.
const CommandLine& monitorCommandLine();

}  // namespace quorvel::monitor
