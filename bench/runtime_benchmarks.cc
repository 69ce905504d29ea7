#include "bench/runtime_benchmarks.h"

#include <benchmark/benchmark.h>

#include <string>

#include "bench/echo_service.h"
#include "bench/name_filler.h"
#include "bench/resident_memory.h"
#include "quorvel/client/service_manager.h"
#include "wire/wire_format.h"

namespace quorvel::bench {
namespace {

// Any code but the interface query reaches the echo object's handler.
constexpr uint32_t kEchoCode = 1;
constexpr int32_t kSmallRequestValue = 7;

// One call outside the timed loop, so that a service that answers without
// echoing is caught rather than measured.
bool echoesRequest(IBinder& echo, const Parcel& request) {
  Parcel reply;
  int32_t value = 0;
  return echo.invoke(kEchoCode, request, &reply, 0) == kOk && reply.readInt32(&value) == kOk &&
         value == kSmallRequestValue;
}

void skipWithStatus(benchmark::State& state, const char* what, StatusCode status) {
  const std::string message = std::string(what) + ": " + statusText(status);
  state.SkipWithError(message.c_str());
}

// Either raw baseline: both offer roundTrip().
template <typename Baseline>
void benchRawRoundTrip(benchmark::State& state, Baseline& baseline) {
  for (auto _ : state) {
    if (!baseline.roundTrip()) {
      state.SkipWithError("a raw socket helper is gone");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Each caller makes its own connection, so client threads share nothing but
// the daemon and the service.
void benchInvoke(benchmark::State& state, const std::string& socketPath) {
  const auto manager = connectServiceManager(socketPath.c_str());
  const sp<IBinder> echo =
      manager ? manager->lookupService(String16(kEchoServiceName)) : sp<IBinder>();
  const Parcel request = makeSmallRequest();
  if (!echo || !echoesRequest(*echo, request)) {
    state.SkipWithError("the echo service is not reachable or does not echo");
  }
  for (auto _ : state) {
    Parcel reply;
    if (const StatusCode status = echo->invoke(kEchoCode, request, &reply, 0); status != kOk) {
      skipWithStatus(state, "invoke failed", status);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void benchLookup(benchmark::State& state, const std::string& socketPath) {
  const auto manager = connectServiceManager(socketPath.c_str());
  if (!manager) state.SkipWithError("the service manager is not reachable");
  const String16 name(kEchoServiceName);
  for (auto _ : state) {
    const sp<IBinder> found = manager->lookupService(name);
    if (!found) {
      state.SkipWithError("lookupService found nothing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void setBytesCounter(benchmark::State& state, const char* name, double bytes) {
  state.counters[name] =
      benchmark::Counter(bytes, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

// A daemon of its own, so that nothing the other benchmarks left behind is
// counted. The timed part is registering the names.
void benchResidentMemory(benchmark::State& state) {
  tolvane::testing::PrivateServiceManager daemon;
  const int64_t idleKiB = daemon.started() ? residentKiB(daemon.pid()) : -1;
  if (idleKiB < 0) state.SkipWithError("could not start a second service manager");
  NameFiller filler;
  for (auto _ : state) {
    const StatusCode status = filler.registerNames(daemon.socketPath(), kMemoryLoadNames);
    if (status != kOk) {
      skipWithStatus(state, "registering names failed", status);
      break;
    }
  }
  if (state.error_occurred()) return;
  const int64_t loadedKiB = residentKiB(daemon.pid());
  setBytesCounter(state, kResidentCounter, static_cast<double>(loadedKiB) * 1024);
  setBytesCounter(state, "VmRSS_idle", static_cast<double>(idleKiB) * 1024);
  setBytesCounter(state, "per_name",
                  static_cast<double>(loadedKiB - idleKiB) * 1024 / kMemoryLoadNames);
  state.counters["names"] = static_cast<double>(kMemoryLoadNames);
  state.counters["connections"] = static_cast<double>(filler.connectionCount());
}

}  // namespace

Parcel makeSmallRequest() {
  Parcel request;
  (void)request.writeInt32(kSmallRequestValue);
  return request;
}

size_t invokeFrameBytes(const Parcel& request) {
  // Header, then u64 handle, u32 code, u32 flags, then the parcel.
  return wire::kFrameHeaderSize + 8 + 4 + 4 + request.encodedSize();
}

void registerRuntimeBenchmarks(const tolvane::testing::PrivateServiceManager& manager,
                               RawPingPong& rawPeer, RawRelay& rawRelay) {
  const std::string socketPath = manager.socketPath();
  // Real time throughout: the caller mostly sleeps in the kernel, so CPU time
  // would understate the cost and stretch the runs.
  benchmark::RegisterBenchmark(kRawPingPongBenchmark, [&rawPeer](benchmark::State& state) {
    benchRawRoundTrip(state, rawPeer);
  })->UseRealTime();
  benchmark::RegisterBenchmark(kRawRelayBenchmark, [&rawRelay](benchmark::State& state) {
    benchRawRoundTrip(state, rawRelay);
  })->UseRealTime();
  benchmark::RegisterBenchmark(kInvokeBenchmark, [socketPath](benchmark::State& state) {
    benchInvoke(state, socketPath);
  })->UseRealTime();
  benchmark::RegisterBenchmark(kLookupBenchmark, [socketPath](benchmark::State& state) {
    benchLookup(state, socketPath);
  })->UseRealTime();
  benchmark::RegisterBenchmark(
      kThroughputBenchmark,
      [socketPath](benchmark::State& state) { benchInvoke(state, socketPath); })
      ->ThreadRange(1, 8)
      ->UseRealTime();
  benchmark::RegisterBenchmark(kMemoryBenchmark, benchResidentMemory)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace quorvel::bench
