// The measurements the comparison takes of every system, each in client
// processes of its own (client_processes.h), and how big each one is. Call
// from a single-threaded process.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/dbus_compare/echo_client.h"

namespace quorvel::bench {

struct Workload {
  size_t latencyCalls;               // small calls timed one by one
  double throughputSeconds;          // how long each throughput client calls
  std::vector<size_t> clientCounts;  // synchronous client processes, per throughput row
  size_t pipelinedCalls;             // small calls through a window of kPipelineWindow
  size_t smallArrayCalls;            // 64 KiB echoes
  size_t largeArrayCalls;            // largest-array echoes
  size_t largeArrayBytes;            // the largest array every system is given
};

inline constexpr size_t kPipelineWindow = 128;
inline constexpr size_t kSmallArrayBytes = 64 * 1024;

// About 100 s for three systems and the default 7 rounds on a busy 2-core
// machine; `quick` is a smoke test of a few seconds in all.
Workload defaultWorkload(bool quick, size_t largeArrayBytes);

// One measurement, taken of one system at a time: it yields a value for each
// of its rows (nullopt where it failed). Latency has two rows (p50, p99).
struct Measurement {
  std::vector<std::string> rowLabels;
  std::string unit;
  std::function<std::vector<std::optional<double>>(const ClientFactory& connect)> take;
};

// Every measurement of the comparison, in the order of the table's rows.
std::vector<Measurement> allMeasurements(const Workload& workload);

}  // namespace quorvel::bench
