// The monitors of the stress program's monitor attack: many connections, in
// one process, that each watch every call and read everything the manager
// sends them as fast as it comes. Only root may monitor without an access
// policy, so the process stays root. Not thread-safe.
#pragma once

#include <string>

namespace quorvel::bench {

// Attaches `count` monitors of every call, announces readiness on readyFd
// once all are attached (never, when one is refused), then reads and
// discards until stopFd becomes readable or two minutes passed. Returns an
// exit status.
int runReadingMonitors(const std::string& socketPath, int count, int readyFd, int stopFd);

}  // namespace quorvel::bench
