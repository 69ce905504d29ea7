/*
 * Registers four Google Benchmark cases that measure objects moving between processes. The two
 * call benchmarks use an object service found through a manager that is already running. One makes
 * a plain call; the other passes a Leaf that the service calls back before it answers. The
 * death-notice and memory benchmarks each start a private manager and fork their own object
 * service through runObjectService. They then either kill the service and time how long the death
 * notices take to be handled, or read the daemon's resident memory before, during and after a
 * client holds many references.
 */
#include "bench/object_benchmarks.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/forked_child.h"
#include "bench/resident_memory.h"
#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/service/service_host.h"
#include "tests/support/process_harness.h"

namespace quorvel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPlainCode = 1;     // answers at once
constexpr uint32_t kCallBackCode = 2;  // request: an object; calls it (code 1) before answering
constexpr uint32_t kMakeCode = 3;      // request: i32 count; answers that many new objects
// Each holder is a separate manager connection with its own death link. An iteration counts as
// done only when all of them have been notified.
constexpr int kHolders = 1000;
// Sent as the count of a kMakeCode request, and used as the divisor for per_reference.
constexpr int kReferences = 100000;

// Answers every code with kOk. It is the call-back target in benchCallBack and the object that
// kMakeCode hands out in bulk.
class Leaf : public ServiceObject {
 public:
  Leaf() : ServiceObject(String16("bench.ILeaf")) {}
  StatusCode handleInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return kOk; }
};

class ObjectService : public ServiceObject {
 public:
  ObjectService() : ServiceObject(String16("bench.IObjects")) {}
  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t /*flags*/) override {
    ParcelReader in(request);
    switch (code) {
      case kPlainCode:
        return kOk;
      case kCallBackCode: {
        sp<IBinder> listener;
        // A missing or null binder is kBadValue. The client's own invoke stays blocked until this
        // nested call into the client's Leaf returns, so one iteration includes both crossings.
        if (in.readStrongBinder(&listener) != kOk || listener == nullptr) return kBadValue;
        return listener->invoke(kPlainCode, Parcel(), nullptr, 0);
      }
      case kMakeCode: {
        int32_t count = 0;
        if (in.readInt32(&count) != kOk) return kBadValue;
        // A new Leaf is made for each slot, so the reply carries count distinct objects. The first
        // failed write ends the loop, returns its status and leaves the reply partly filled.
        for (int32_t i = 0; i < count; ++i) {
          if (const StatusCode status = reply->writeStrongBinder(makeStrong<Leaf>());
              status != kOk) {
            return status;
          }
        }
        return kOk;
      }
      default:
        return kUnknownTransaction;
    }
  }
};

sp<IBinder> lookUp(const sp<ServiceManager>& manager) {
  // A null manager gives a null service without a lookup.
  return manager != nullptr ? manager->lookupService(String16(kObjectServiceName)) : nullptr;
}

void benchPlain(benchmark::State& state, const std::string& socketPath) {
  const sp<ServiceManager> manager = connectServiceManager(socketPath.c_str());
  const sp<IBinder> service = lookUp(manager);
  if (service == nullptr) state.SkipWithError("the object service is not reachable");
  for (auto _ : state) {
    if (service->invoke(kPlainCode, Parcel(), nullptr, 0) != kOk) {
      state.SkipWithError("a plain call failed");
      break;
    }
  }
  // Items equal iterations, so the reported rate is calls per second.
  state.SetItemsProcessed(state.iterations());
}

void benchCallBack(benchmark::State& state, const std::string& socketPath) {
  const sp<ServiceManager> manager = connectServiceManager(socketPath.c_str());
  const sp<IBinder> service = lookUp(manager);
  if (service == nullptr) state.SkipWithError("the object service is not reachable");
  // The request is built once, outside the timed loop, and the same Leaf goes with every call.
  // Only the call itself is measured.
  Parcel request;
  (void)request.writeStrongBinder(makeStrong<Leaf>());
  for (auto _ : state) {
    if (service->invoke(kCallBackCode, request, nullptr, 0) != kOk) {
      state.SkipWithError("a call with a call back failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

class Stopwatch : public DeathWatcher {
 public:
  // One Stopwatch is shared by every holder. It counts the notices and keeps the time of the
  // latest one, which becomes the end of the measured interval.
  void objectDied(const sp<IBinder>&, DeathReason) override {
    ++deaths;
    last = Clock::now();
  }
  int deaths = 0;
  Clock::time_point last;
};

// A service of its own is killed with SIGKILL while kHolders connections
// each hold a death link to it; the time is until the last notice is handled.
void benchDeathNotices(benchmark::State& state) {
  // Each holder is a connection of its own: more than the default descriptors.
  rlimit limit{};
  // The soft descriptor limit is raised to the hard limit only when it is lower. Failures are
  // ignored, and the holder loop then reports the shortfall.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The connection cap of 4096 leaves room for kHolders connections. The daemon outlives the
  // iterations, and the service is forked again in each iteration because each one kills it.
  tolvane::testing::PrivateServiceManager daemon({"--max-connections", "4096"});
  for (auto _ : state) {
    const std::string socketPath = daemon.socketPath();
    auto service = std::make_unique<ForkedChild>(
        [socketPath](int readyFd) { return runObjectService(socketPath, readyFd); });
    if (!daemon.started() || !service->ready()) {
      state.SkipWithError("could not start a service manager and a service");
      break;
    }
    std::vector<sp<ServiceManager>> holders;
    std::vector<sp<IBinder>> objects;
    const auto stopwatch = makeStrong<Stopwatch>();
    for (int i = 0; i < kHolders; ++i) {
      holders.push_back(connectServiceManager(socketPath.c_str()));
      objects.push_back(lookUp(holders.back()));
      // Stops at the first holder that fails. The check after the loop then sees either a short
      // vector or a null last entry.
      if (objects.back() == nullptr || objects.back()->watchDeath(stopwatch) != kOk) break;
    }
    if (static_cast<int>(objects.size()) != kHolders || objects.back() == nullptr) {
      state.SkipWithError("could not link every holder");
      break;
    }
    std::vector<pollfd> watched;
    for (const sp<ServiceManager>& holder : holders) {
      // Entry i belongs to holders[i], so a readable entry tells which holder's handleEvents to
      // call.
      watched.push_back({holder->eventDescriptor(), POLLIN, 0});
    }
    const Clock::time_point killedAt = Clock::now();
    ::kill(service->pid(), SIGKILL);
    const Clock::time_point giveUp = killedAt + std::chrono::seconds(10);
    while (stopwatch->deaths < kHolders && Clock::now() < giveUp) {
      // The 100 ms timeout lets the ten-second giveUp be checked even when nothing arrives. Poll
      // errors simply loop.
      if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
      for (size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents != 0) (void)holders[i]->handleEvents();
      }
    }
    if (stopwatch->deaths < kHolders) {
      state.SkipWithError("not every holder heard of the death within 10 s");
      break;
    }
    // Manual time covers only the span from SIGKILL to the last notice, not the setup of the
    // holders.
    state.SetIterationTime(std::chrono::duration<double>(stopwatch->last - killedAt).count());
    state.counters["holders"] = kHolders;
  }
}

void setBytes(benchmark::State& state, const char* name, double bytes) {
  // kIs1024 makes the byte counters print with binary prefixes.
  state.counters[name] =
      benchmark::Counter(bytes, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

// The daemon's resident memory while one client holds kReferences references
// to distinct objects, and once it has let them go.
void benchReferenceMemory(benchmark::State& state) {
  tolvane::testing::PrivateServiceManager daemon;
  const std::string socketPath = daemon.socketPath();
  ForkedChild service([socketPath](int readyFd) { return runObjectService(socketPath, readyFd); });
  if (!daemon.started() || !service.ready()) state.SkipWithError("could not start the daemon");
  // Measured after the service registered and before any reference exists.
  const int64_t idleKiB = residentKiB(daemon.pid());
  int64_t heldKiB = 0;
  for (auto _ : state) {
    const sp<ServiceManager> manager = connectServiceManager(socketPath.c_str());
    const sp<IBinder> objects = lookUp(manager);
    Parcel request;
    (void)request.writeInt32(kReferences);
    Parcel reply;
    if (objects == nullptr || objects->invoke(kMakeCode, request, &reply, 0) != kOk) {
      state.SkipWithError("the object service did not hand out its objects");
      break;
    }
    // Read while reply is still in scope and still holds the kReferences objects.
    heldKiB = residentKiB(daemon.pid());
  }
  if (state.error_occurred()) return;
  // Released as the reply went; the daemon gives the memory back on its own.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t afterKiB = residentKiB(daemon.pid());
  setBytes(state, "VmRSS_idle", static_cast<double>(idleKiB) * 1024);
  setBytes(state, "VmRSS_held", static_cast<double>(heldKiB) * 1024);
  setBytes(state, "VmRSS_after", static_cast<double>(afterKiB) * 1024);
  // Example: idle 20000 KiB and held 29766 KiB give 9766 × 1024 / 100000 ≈ 100 bytes per
  // reference.
  setBytes(state, "per_reference", static_cast<double>(heldKiB - idleKiB) * 1024 / kReferences);
}

}  // namespace

// Exit statuses are 2 when connecting fails, 3 when registering fails, 1 when serving fails and 0
// otherwise. Readiness is announced only after registration, so the parent's lookups find the
// name.
int runObjectService(const std::string& socketPath, int readyFd) {
  std::unique_ptr<ServiceHost> host;
  if (ServiceHost::connect(socketPath.c_str(), &host) != kOk) return 2;
  if (host->registerService(String16(kObjectServiceName), makeStrong<ObjectService>()) != kOk) {
    return 3;
  }
  ForkedChild::announceReady(readyFd);
  return host->serve() == kOk ? 0 : 1;
}

void registerObjectBenchmarks(const std::string& objectServiceSocket) {
  // Real time is used because most of each call is spent waiting on other processes.
  benchmark::RegisterBenchmark("BM_ObjectsPlainCall", [objectServiceSocket](benchmark::State& s) {
    benchPlain(s, objectServiceSocket);
  })->UseRealTime();
  benchmark::RegisterBenchmark("BM_ObjectsCallBackRoundTrip", [objectServiceSocket](
                                                                  benchmark::State& s) {
    benchCallBack(s, objectServiceSocket);
  })->UseRealTime();
  benchmark::RegisterBenchmark("BM_ObjectsDeathNotices", benchDeathNotices)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // One iteration is enough because the counters come from a single held measurement taken after
  // the loop.
  benchmark::RegisterBenchmark("BM_ObjectsReferenceMemory", benchReferenceMemory)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace quorvel::bench
