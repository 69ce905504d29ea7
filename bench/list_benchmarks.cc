/*
 * Registers three benchmarks that time the tolvane tool running "list" as a separate process
 * against a private manager built for each benchmark, with services started through a
 * ServiceFleet. Each benchmark first brings the manager and its services up and skips with an
 * error if they fail. Only then does timeListing run the tool in the timed loop. The healthy-name
 * benchmark also checks one untimed listing for the expected number of token lines. The two hung
 * benchmarks give the manager a short call timeout and start services that hang on the interface
 * query.
 */
#include "bench/list_benchmarks.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/service_fleet.h"
#include "bench/tool_runs.h"
#include "tests/support/process_harness.h"

namespace quorvel::bench {
namespace {

using tolvane::testing::PrivateServiceManager;

// Every healthy service is started with this token, and the check counts listing lines ending in
// "[quorvel.bench.IBench]"; hung services get no token, so they never add to that count.
constexpr const char* kBenchToken = "quorvel.bench.IBench";
// With kNamesWithHung, this gives 97 healthy names plus 3 hung ones, 100 in all.
constexpr size_t kHungAmongHealthy = 3;
constexpr size_t kNamesWithHung = 100;
constexpr size_t kHungPeerNames = 1000;

// Lines of the listing in path that end with "[token]".
size_t linesWithToken(const std::string& path, const std::string& token) {
  std::ifstream in(path);
  const std::string ending = "[" + token + "]";
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    // A line shorter than the ending cannot match; a missing or unreadable file yields zero lines,
    // so the check fails unless healthy is zero.
    if (line.size() >= ending.size() &&
        line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
      ++count;
    }
  }
  return count;
}

// Runs tolvane list once outside the timed loop: a listing that misses a
// healthy name is caught rather than measured.
bool listsHealthyNames(const PrivateServiceManager& manager, size_t healthy) {
  // Only this untimed run keeps its output, in list.out in the manager's directory; the timed runs
  // pass no output path.
  const std::string output = manager.dir().file("list.out");
  return runToCompletion({tolvane::testing::toolPath(), "list"}, manager.socketPath(), output) &&
         linesWithToken(output, kBenchToken) == healthy;
}

void timeListing(benchmark::State& state, const PrivateServiceManager& manager) {
  for (auto _ : state) {
    // A failed run skips the benchmark, and the break stops the loop so the tool is not run again.
    if (!runToCompletion({tolvane::testing::toolPath(), "list"}, manager.socketPath())) {
      state.SkipWithError("tolvane list failed");
      break;
    }
  }
}

// Starts healthy names spread over kListServiceProcesses processes.
bool startHealthy(ServiceFleet& fleet, size_t count) {
  for (size_t group = 0; group < kListServiceProcesses; ++group) {
    const std::vector<std::string> names = spreadNames("svc", count, kListServiceProcesses, group);
    // A group whose share of names is empty is skipped rather than started with no names.
    if (!names.empty() && !fleet.start(names, {"--token", kBenchToken})) return false;
  }
  return true;
}

void benchHealthyNames(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  PrivateServiceManager manager;
  ServiceFleet fleet(manager);
  if (!manager.started() || !startHealthy(fleet, count) || !listsHealthyNames(manager, count)) {
    state.SkipWithError("the manager and services did not come up, or list missed a name");
    return;
  }
  timeListing(state, manager);
  state.counters["names"] = static_cast<double>(count);
}

std::vector<std::string> shortCallTimeout() {
  return {"--call-timeout-ms", std::to_string(kHungCallTimeoutMs)};
}

void benchHungServices(benchmark::State& state) {
  // The hung benchmarks' managers get the short call timeout, so each unanswered query is cut off
  // at kHungCallTimeoutMs.
  PrivateServiceManager manager(shortCallTimeout());
  ServiceFleet fleet(manager);
  bool up = manager.started() && startHealthy(fleet, kNamesWithHung - kHungAmongHealthy);
  for (size_t i = 0; up && i < kHungAmongHealthy; ++i) {
    // Each hung service holds one name and is started with --hang-query; the loop stops at the
    // first one that fails to start.
    up = fleet.start({"hung" + std::to_string(i)}, {"--hang-query"});
  }
  if (!up) {
    state.SkipWithError("the manager and services did not come up");
    return;
  }
  // Unlike the healthy benchmark, no untimed listing check runs here.
  timeListing(state, manager);
}

void benchHungPeer(benchmark::State& state) {
  PrivateServiceManager manager(shortCallTimeout());
  ServiceFleet fleet(manager);
  if (!manager.started() ||
      !fleet.start(spreadNames("hung", kHungPeerNames, 1, 0), {"--hang-query"})) {
    state.SkipWithError("the manager and the hung peer did not come up");
    return;
  }
  timeListing(state, manager);
}

}  // namespace

// Each Arg value reaches benchHealthyNames as state.range(0), the number of healthy names.
void registerListBenchmarks() {
  // Real time: the tool mostly waits on other processes.
  benchmark::RegisterBenchmark(kListBenchmark, benchHealthyNames)
      ->Arg(100)
      ->Arg(1000)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->UseRealTime();
  // The hung benchmarks run fixed iteration counts rather than a minimum time.
  benchmark::RegisterBenchmark(kListHungServicesBenchmark, benchHungServices)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(kListHungPeerBenchmark, benchHungPeer)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace quorvel::bench
