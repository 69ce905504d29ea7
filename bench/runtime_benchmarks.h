// The benchmarks themselves, registered with Google Benchmark in the order
// they run: the raw socket baselines, the runtime's invoke round trip, name
// look-ups, invoke throughput with 1 to 8 client threads, and the daemon's
// resident memory with many names. The objects handed in must outlive
// benchmark::RunSpecifiedBenchmarks().
#pragma once

#include <cstddef>

#include "bench/raw_ping_pong.h"
#include "bench/raw_relay.h"
#include "quorvel/ipc/parcel.h"
#include "tests/support/process_harness.h"

namespace quorvel::bench {

// Names the summary picks out of the results.
inline constexpr const char* kRawPingPongBenchmark = "RawSocket/PingPong";
inline constexpr const char* kRawRelayBenchmark = "RawSocket/Relay";
inline constexpr const char* kInvokeBenchmark = "Runtime/InvokeRoundTrip";
inline constexpr const char* kLookupBenchmark = "Runtime/LookupService";
inline constexpr const char* kThroughputBenchmark = "Runtime/InvokeThroughput";
inline constexpr const char* kMemoryBenchmark = "Daemon/ResidentMemory";
inline constexpr const char* kResidentCounter = "VmRSS";
inline constexpr size_t kMemoryLoadNames = 10000;

// The request every invoke benchmark sends: one 32-bit integer.
Parcel makeSmallRequest();
// Bytes on the wire for an invoke of request; the raw baseline sends as many.
size_t invokeFrameBytes(const Parcel& request);

// manager serves the echo service (kEchoServiceName); the baselines are ready.
void registerRuntimeBenchmarks(const tolvane::testing::PrivateServiceManager& manager,
                               RawPingPong& rawPeer, RawRelay& rawRelay);

}  // namespace quorvel::bench
