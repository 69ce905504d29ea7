// The life of a service program after its options are read: start in the
// background when asked, connect to the manager, register every object,
// announce readiness, and serve until stopped. When the manager goes away the
// program waits for it and registers its names again, or with
// --exit-with-manager ends; a name another service takes over is given up,
// one the manager refuses after it came back is tried again until it is back.
// Errors are logged as one line each (program_support/program_log.h); signals
// mean what program_support/program_signals.h says. Call once, from main, in
// a single-threaded process.
#pragma once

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

// How a stop signal (SIGTERM, SIGINT, SIGQUIT) ends the program.
enum class StopStyle {
  // Serving ends after the transaction in hand; exit status 0.
  kClean,
  // At once, even in the middle of a transaction that never ends: the pid
  // file is removed and the signal then takes its default action.
  kImmediate,
};

// Registers every name with registerMode. Returns the program's exit status:
// 0 after a stop signal (kClean), 1 when the manager cannot be reached at
// start or refuses a registration, when it goes away under
// --exit-with-manager, or when no name is left (each one taken over by
// another service, or refused for good after the manager came back). Every
// name lost, and every name waiting to be registered again, is logged.
int runServices(const char* program, const LaunchOptions& launch,
                const std::vector<NamedObject>& objects, StopStyle stopStyle,
                RegisterMode registerMode = RegisterMode::kPlain);

}  // namespace quorvel::services
