#include "bench/summary_reporter.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/runtime_benchmarks.h"

namespace quorvel::bench {
namespace {

// The runtime's round trip may cost at most this many raw round trips.
constexpr double kRatioTarget = 3.0;
constexpr double kResidentTargetMiB = 16.0;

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
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    const std::string& name = run.run_name.function_name;
    if (name == kRawPingPongBenchmark) rawNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kRawRelayBenchmark) relayNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kInvokeBenchmark) invokeNanoseconds_ = nanosecondsPerIteration(run);
    if (name == kMemoryBenchmark) {
      const auto counter = run.counters.find(kResidentCounter);
      if (counter != run.counters.end()) residentBytes_ = counter->second.value;
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

void SummaryReporter::Finalize() {
  char line[160];
  std::ostream& out = GetOutputStream();
  if (rawNanoseconds_ > 0 && invokeNanoseconds_ > 0) {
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
  if (residentBytes_ > 0) {
    const double mib = residentBytes_ / (1024.0 * 1024.0);
    std::snprintf(line, sizeof line, "daemon VmRSS with %zu names: %.2f MiB (%s %.0f MiB)\n",
                  kMemoryLoadNames, mib, mib < kResidentTargetMiB ? "under" : "OVER",
                  kResidentTargetMiB);
    out << line;
  }
}

}  // namespace quorvel::bench
