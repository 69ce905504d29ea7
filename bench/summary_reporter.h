// Google Benchmark's console table, followed by the figures the table does
// not show directly: the runtime's round trip as a multiple of the raw socket
// round trip (and of the raw relay, the same hops without the runtime), the daemon's resident
// memory under load, what a monitor costs callers, and tolvane list beside the floor of one round
// trip per name. Used by the one thread that runs the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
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
  std::map<long, double> listNanoseconds_;  // by the number of names listed
  double hungServicesNanoseconds_ = 0;
  double hungPeerNanoseconds_ = 0;
  // Calls per second with no monitor, a reading one and a stalled one; the
  // daemon's resident bytes before and with the stalled one.
  double unwatchedCalls_ = 0;
  double readingMonitorCalls_ = 0;
  double stalledMonitorCalls_ = 0;
  double idleBytes_ = 0;
  double stalledBytes_ = 0;

  void reportListing(std::ostream& out) const;
  void reportWatching(std::ostream& out) const;
};

}  // namespace quorvel::bench
