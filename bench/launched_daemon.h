// Starting the runtime's programs in the background for the benchmarks: a
// program run with --daemon and --pid-file, whose launcher returns once it
// serves, and running the tool once with its output discarded. Functions
// only; call them from the thread that runs the benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvel::bench {

// Runs argv (program first) with "--daemon --pid-file DIRECTORY/TAG.pid"
// added, its output appended to DIRECTORY/TAG.log, and waits (at most 10 s)
// for the launcher to exit. Returns the detached daemon's pid, or -1.
pid_t launchDaemon(std::vector<std::string> argv, const std::string& directory,
                   const std::string& tag);

// Runs argv with standard output sent to outputPath (or /dev/null when it is
// empty) and QUORVEL_SERVICE_MANAGER set to socketPath; waits at most 60 s.
// True when it exited with status 0.
bool runToCompletion(const std::vector<std::string>& argv, const std::string& socketPath,
                     const std::string& outputPath = "");

}  // namespace quorvel::bench
