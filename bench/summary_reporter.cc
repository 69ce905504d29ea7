/*
 * Collects figures from Google Benchmark runs as they are reported and prints them, with fixed
 * targets, after the console table. ReportRuns matches each iteration run by its benchmark
 * function name, stores its time per iteration or its counters in fields, then hands all runs to
 * the base table. Finalize, called once at the end, turns those fields into summary lines. A line
 * is printed only when the figures it divides by or reports are positive, so a benchmark that was
 * filtered out or failed leaves its line out. When a name is reported more than once, the last run
 * wins.
 */
#include "bench/summary_reporter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/list_benchmarks.h"
#include "bench/monitor_benchmarks.h"
#include "bench/runtime_benchmarks.h"

namespace quorvel::bench {
namespace {

// The runtime's round trip may cost at most this many raw round trips.
constexpr double kRatioTarget = 3.0;
// The daemon's resident memory under load passes as "under" only when strictly below this.
constexpr double kResidentTargetMiB = 16.0;
// Callers keep at least this share of their calls while one monitor reads.
constexpr double kReadingMonitorTarget = 0.7;

// Returns 0 when the run lacks the counter, which reportWatching reads as "nothing measured".
double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
  const auto found = run.counters.find(name);
  return found == run.counters.end() ? 0 : found->second.value;
}

// Converts the per-iteration real time from the run's own unit to nanoseconds: 12.5 in
// microseconds gives 12.5 × 1e9 / 1e6 = 12,500 ns.
double nanosecondsPerIteration(const benchmark::BenchmarkReporter::Run& run) {
  return run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
         benchmark::GetTimeUnitMultiplier(run.time_unit);
}

benchmark::ConsoleReporter::OutputOptions tableOptions() {
  return ::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                 : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace

SummaryReporter::SummaryReporter() : ConsoleReporter(tableOptions()) {}

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Skips aggregate rows (mean, median and the like) and failed runs, so only measured
    // repetitions reach the fields.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    const std::string& name = run.run_name.function_name;
    if (name == kRawPingPongBenchmark) rawNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kRawRelayBenchmark) relayNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kInvokeBenchmark) invokeNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kListBenchmark) {
      // The argument string, such as "1000", is the number of names listed; the map keeps the
      // sizes in ascending order for reportListing.
      listNanoseconds_[std::atol(run.run_name.args.c_str())] = nanosecondsPerIteration(run);
    }
    if (name == kListHungServicesBenchmark) hungServicesNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kListHungPeerBenchmark) hungPeerNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kMonitorBenchmark) {
      unwatchedCalls_ = counter(run, kNoMonitorCounter);
      readingMonitorCalls_ = counter(run, kReadingMonitorCounter);
      stalledMonitorCalls_ = counter(run, kStalledMonitorCounter);
      idleBytes_ = counter(run, kIdleResidentCounter);
      stalledBytes_ = counter(run, kStalledResidentCounter);
    }
    if (name == kMemoryBenchmark) {
      // Unlike the counter helper, which this local name hides, a missing counter leaves
      // residentBytes_ as it was.
      const auto counter = run.counters.find(kResidentCounter);
      if (counter != run.counters.end()) residentBytes_ = counter->second.value;
    }
  }
  // The figures are taken before the base class prints, and the rows reach the table unchanged.
  ConsoleReporter::ReportRuns(runs);
}

void SummaryReporter::Finalize() {
  // Longer lines would be cut off at 159 characters by snprintf.
  char line[160];
  std::ostream& out = GetOutputStream();
  if (rawNanoseconds_ > 0 && invokeNanoseconds_ > 0) {
    // For example, an invoke of 30,000 ns over a raw ping-pong of 12,000 ns gives 2.50x, within
    // the 3x target.
    const double ratio = invokeNanoseconds_ / rawNanoseconds_;
    std::snprintf(line, sizeof line,
                  "invoke round trip %.1f us vs raw socket ping-pong %.1f us: %.2fx (%s %.0fx)\n",
                  invokeNanoseconds_ / 1000, rawNanoseconds_ / 1000, ratio,
                  ratio <= kRatioTarget ? "within" : "MISSES", kRatioTarget);
    out << line;
  }
  if (relayNanoseconds_ > 0 && invokeNanoseconds_ > 0) {
    std::snprintf(line, sizeof line,
                  "invoke round trip vs raw relay through a middle process %.1f us: %.2fx\n",
                  relayNanoseconds_ / 1000, invokeNanoseconds_ / relayNanoseconds_);
    out << line;
  }
  reportListing(out);
  reportWatching(out);
  if (residentBytes_ > 0) {
    const double mib = residentBytes_ / (1024.0 * 1024.0);
    std::snprintf(line, sizeof line, "daemon VmRSS with %zu names: %.2f MiB (%s %.0f MiB)\n",
                  kMemoryLoadNames, mib, mib < kResidentTargetMiB ? "under" : "OVER",
                  kResidentTargetMiB);
    out << line;
  }
}

void SummaryReporter::reportWatching(std::ostream& out) const {
  // A zero here would make every ratio below a division by zero.
  if (unwatchedCalls_ <= 0) return;
  char line[240];
  // With 10,000 calls unwatched and 8,000 with a reading monitor, this gives 0.80, at or above
  // 0.7, so the line says "target".
  const double reading = readingMonitorCalls_ / unwatchedCalls_;
  std::snprintf(line, sizeof line,
                "calls per second, one caller: %.0f unwatched, %.0f with a reading monitor "
                "(%.2fx, %s %.1fx), %.0f with a stalled one (%.2fx)\n",
                unwatchedCalls_, readingMonitorCalls_, reading,
                reading >= kReadingMonitorTarget ? "target" : "MISSES", kReadingMonitorTarget,
                stalledMonitorCalls_, stalledMonitorCalls_ / unwatchedCalls_);
  out << line;
  std::snprintf(line, sizeof line,
                "daemon VmRSS with a stalled monitor: %.2f MiB, %.2f MiB before\n",
                stalledBytes_ / (1024.0 * 1024.0), idleBytes_ / (1024.0 * 1024.0));
  out << line;
}

void SummaryReporter::reportListing(std::ostream& out) const {
  char line[200];
  for (const auto& [names, nanoseconds] : listNanoseconds_) {
    // The floor of the listing as it was: one invoke round trip per name, one
    // after another (a lookup per name came on top).
    const double floorMs = static_cast<double>(names) * invokeNanoseconds_ / 1e6;
    std::snprintf(line, sizeof line,
                  "tolvane list, %ld names over %zu services: %.1f ms, %.1f us per name "
                  "(one round trip per name, one after another: at least %.1f ms)\n",
                  names, kListServiceProcesses, nanoseconds / 1e6,
                  nanoseconds / 1e3 / static_cast<double>(names), floorMs);
    out << line;
  }
  // Expresses each hung listing as a count of call timeouts: a listing that took twice
  // kHungCallTimeoutMs prints 2.00.
  const double timeoutNs = kHungCallTimeoutMs * 1e6;
  if (hungServicesNanoseconds_ > 0) {
    std::snprintf(line, sizeof line,
                  "tolvane list with 3 hung services among 100: %.0f ms, %.2f call timeouts of "
                  "%d ms\n",
                  hungServicesNanoseconds_ / 1e6, hungServicesNanoseconds_ / timeoutNs,
                  kHungCallTimeoutMs);
    out << line;
  }
  if (hungPeerNanoseconds_ > 0) {
    std::snprintf(line, sizeof line,
                  "tolvane list with one peer holding 1000 hung names: %.0f ms, %.2f call "
                  "timeouts of %d ms (one per window of calls in flight)\n",
                  hungPeerNanoseconds_ / 1e6, hungPeerNanoseconds_ / timeoutNs, kHungCallTimeoutMs);
    out << line;
  }
}

}  // namespace quorvel::bench
