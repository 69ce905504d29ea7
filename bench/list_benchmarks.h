// The listing benchmarks: the tolvane program run as a user runs it, "list"
// against a manager of its own with names spread over quorvel-test-service
// processes; with 100, 1,000 and 10,000 healthy names, with 3 services among
// 100 that never answer the interface query, and with one peer holding 1,000
// such names, the last two under a short call timeout.
#pragma once

#include <cstddef>

namespace quorvel::bench {

// Names the summary picks out of the results.
inline constexpr const char* kListBenchmark = "List/HealthyNames";
inline constexpr const char* kListHungServicesBenchmark = "List/ThreeHungServicesAmong100";
inline constexpr const char* kListHungPeerBenchmark = "List/OnePeerWith1000HungNames";
// The call timeout of the managers in the hung-service benchmarks.
inline constexpr int kHungCallTimeoutMs = 1000;
inline constexpr size_t kListServiceProcesses = 10;

void registerListBenchmarks();

}  // namespace quorvel::bench
