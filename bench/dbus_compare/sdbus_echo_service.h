// The peers' echo service: an sd-bus object answering Echo(is) and
// EchoBytes(ay) with their arguments, on a private bus. The body of a forked
// process (ForkedChild).
#pragma once

#include <string>

namespace quorvel::bench {

// Connects to the bus at address, owns kSdbusEchoName, announces readiness on
// readyFd and serves until the bus goes away. Returns a process exit status.
int runSdbusEchoService(const std::string& address, int readyFd);

}  // namespace quorvel::bench
