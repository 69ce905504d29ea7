// The command line of quorvel-monitor: where the manager is, the output
// format and the names to watch. Parsing is separate from running so the
// rules can be tested without a manager. Values point into argv.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::monitor {

struct MonitorOptions {
  const char* socketPath = nullptr;  // null: the client library's default
  bool json = false;
  std::vector<std::u16string> names;  // none: every call
};

enum class ParseOutcome { kRun, kHelp, kVersion, kUsageError };

// Parses argv (argv[0] is the program). On kUsageError *error holds the
// one-line reason.
ParseOutcome parseMonitorOptions(int argc, char** argv, MonitorOptions* options,
                                 std::string* error);

// The --help text, ending in a newline.
const char* monitorUsage();

}  // namespace quorvel::monitor
