// What watching costs callers: invoke throughput through the daemon with no
// monitor, with one monitor that reads and formats every copy as
// quorvel-monitor does, and with one that never reads; and the daemon's
// resident memory at the end of each stalled slice. The three alternate in
// short slices, so a machine whose load drifts meanwhile weighs on each
// alike. A second benchmark measures small calls' p99 beside large calls
// with no monitor and with 30 reading ones. The manager must outlive
// benchmark::RunSpecifiedBenchmarks().
#pragma once

#include "tests/support/process_harness.h"

namespace quorvel::bench {

inline constexpr const char* kMonitorBenchmark = "Monitor/Throughput";
// Counters: the median calls per second of each kind of slice, and the
// daemon's largest resident set at the end of a stalled slice.
inline constexpr const char* kNoMonitorCounter = "none/s";
inline constexpr const char* kReadingMonitorCounter = "reading/s";
inline constexpr const char* kStalledMonitorCounter = "stalled/s";
inline constexpr const char* kStalledResidentCounter = "VmRSS_stalled";
inline constexpr const char* kIdleResidentCounter = "VmRSS_before";

// Small calls' p99 (ms) while another caller makes calls of about 1 MB,
// with no monitor and with 30 that read and format every copy.
inline constexpr const char* kManyReadersBenchmark = "Monitor/ManyReadersLargeCalls";
inline constexpr const char* kNoMonitorP99Counter = "p99_none_ms";
inline constexpr const char* kManyReadersP99Counter = "p99_30_readers_ms";

// manager serves the echo service (kEchoServiceName).
void registerMonitorBenchmarks(const tolvane::testing::PrivateServiceManager& manager);

}  // namespace quorvel::bench
