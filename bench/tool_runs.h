// Running the tool once for the benchmarks, its output discarded or kept in a
// file, waited for on a pidfd so that a timed run ends when the tool does.
// Functions only; call them from the thread that runs the benchmarks.
#pragma once

#include <string>
#include <vector>

namespace quorvel::bench {

// Runs argv with standard output sent to outputPath (or /dev/null when it is
// empty) and QUORVEL_SERVICE_MANAGER set to socketPath; waits at most 60 s.
// True when it exited with status 0.
bool runToCompletion(const std::vector<std::string>& argv, const std::string& socketPath,
                     const std::string& outputPath = "");

}  // namespace quorvel::bench
