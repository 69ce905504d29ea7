// Client processes for one measurement: each is forked, connects on its own,
// makes one checked warm-up call, says it is ready, and runs its timed part
// once all of them are ready, released together. Reports come back through
// pipes. Every process is stopped (by pid) and reaped before the call
// returns, also when one hangs. Call from a single-threaded process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "bench/dbus_compare/echo_client.h"

namespace quorvel::bench {

// What one client process measured; `ok` is false when any call failed.
struct ClientReport {
  bool ok = false;
  double first = 0;
  double second = 0;
};

using TimedPart = std::function<ClientReport(EchoClient& client)>;

// Runs `count` client processes; nullopt when one failed to connect, failed
// a call, or had not reported within `timeout` of the release.
std::optional<std::vector<ClientReport>> runClientProcesses(size_t count,
                                                            const ClientFactory& connect,
                                                            const TimedPart& timedPart,
                                                            std::chrono::milliseconds timeout);

}  // namespace quorvel::bench
