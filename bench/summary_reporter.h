// Google Benchmark's console table, followed by the figures the table does
// not show directly: the runtime's round trip as a multiple of the raw socket
// round trip (and of the raw relay, the same hops without the runtime), and the daemon's resident
// memory under load. Used by the one thread that runs the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace quorvel::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own default does.
  SummaryReporter();

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  double rawNanoseconds_ = 0;
  double relayNanoseconds_ = 0;
  double invokeNanoseconds_ = 0;
  double residentBytes_ = 0;
};

}  // namespace quorvel::bench
