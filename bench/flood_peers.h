// The hostile peers of the stress program's flood attacks: connection floods
// (closed at once, junk, a greeting and goodbye), connections that never
// greet, back-to-back calls of about 1 MB to a shared service, and names
// registered and dropped in a loop. Each runs as the calling process's user
// until its deadline (and a count bound) and returns how much it did (the
// connections, calls or names the note reports). Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quorvel::bench {

using FloodDeadline = std::chrono::steady_clock::time_point;

// Bytes of the array each large call carries: 1 MB, just under the 1 MiB
// parcel limit so the call, its forwarded copy, its reply and a monitor's
// copy of each all fit in a frame.
inline constexpr size_t kLargeCallBytes = 1000 * 1000;

// Runs body in `processes` forked processes (the first in this one) and
// returns the sum of what they did. The others die with this process.
uint64_t inProcesses(int processes, const std::function<uint64_t()>& body);

// Connects and closes at once, as fast as possible.
uint64_t floodConnectClose(const std::string& socketPath, FloodDeadline deadline);
// Connects, sends bytes that are no frame, closes.
uint64_t floodGarbage(const std::string& socketPath, FloodDeadline deadline);
// Connects, sends a valid hello (every other time followed by a goodbye), closes.
uint64_t floodGreetAndGoodbye(const std::string& socketPath, FloodDeadline deadline);
// Keeps many connections open that never greet, opening a new one for each
// the manager drops.
uint64_t floodSilentConnections(const std::string& socketPath, FloodDeadline deadline);
// Calls the echo service with kLargeCallBytes back to back over one
// connection, a few calls in flight at a time; returns the calls answered.
uint64_t sendLargeCalls(const std::string& socketPath, FloodDeadline deadline);
// Registers 16,384 names (the user's quota) over one connection, drops the
// connection, and again; returns the registrations accepted.
uint64_t churnNames(const std::string& socketPath, FloodDeadline deadline);

}  // namespace quorvel::bench
