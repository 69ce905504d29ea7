// The life of a service program after its options are read: start in the
// background when asked, connect to the manager, register every object,
// announce readiness, and serve until stopped or until the manager goes away.
// Errors are reported as one line on standard error. Call once, from main, in
// a single-threaded process.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/service/service_host.h"
#include "services/launch_options.h"

namespace quorvel::services {

struct NamedObject {
  std::string name;  // UTF-8, as given on the command line
  sp<ServiceObject> object;
};

// Ends a program whose options asked for --help (usage on standard output,
// status 0) or were wrong (one line and a hint on standard error, status 2).
// Returns that exit status, or nothing when the program should run.
std::optional<int> finishOptionParsing(const char* program, ParseOutcome outcome, const char* usage,
                                       const std::string& error);

// Returns the program's exit status: 0 after SIGTERM or SIGINT when
// stopOnSignals (otherwise those signals keep their default action), 1 when
// the manager cannot be reached, refuses a registration or goes away.
int runServices(const char* program, const LaunchOptions& launch,
                const std::vector<NamedObject>& objects, bool stopOnSignals);

}  // namespace quorvel::services
