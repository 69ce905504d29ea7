// Objects across processes: a call that calls the caller back before it
// answers (against a plain call to the same service), a death notice reaching
// a thousand holders, and the daemon's memory per held reference.
#pragma once

#include <string>

namespace quorvel::bench {

inline constexpr const char* kObjectServiceName = "bench.objects";

// The body of the forked process that serves kObjectServiceName on the
// manager at socketPath; returns an exit status.
int runObjectService(const std::string& socketPath, int readyFd);

// Registers the benchmarks; the callback pair calls the object service that
// objectServiceSocket's manager knows (the others start their own).
void registerObjectBenchmarks(const std::string& objectServiceSocket);

}  // namespace quorvel::bench
