// What a command hands back to the driver: the exit status and whether the
// usage text follows. Commands only ever raise these; the driver owns the one
// outcome of a run. Plain value; single-threaded like the rest of the tool.
#pragma once

#include <initializer_list>

namespace tolvane {

inline constexpr int kExitSuccess = 0;
// A command-line error, a service that does not exist, a failed transaction,
// or output that standard output could not take.
inline constexpr int kExitCommandFailed = 10;
// No service manager to be reached, or a listing it did not give in full.
inline constexpr int kExitNoServiceManager = 20;

struct CommandOutcome {
  int exitStatus = kExitSuccess;
  bool showUsage = false;
};

// Writes the pieces one after another, then a separate "\n", to the error
// stream and marks the run as failed. The first piece starts "tolvane: ".
void reportFailure(CommandOutcome& outcome, std::initializer_list<const char*> pieces);

// As reportFailure, and asks for the usage text: the command line was wrong.
void reportUsageError(CommandOutcome& outcome, std::initializer_list<const char*> pieces);

}  // namespace tolvane
