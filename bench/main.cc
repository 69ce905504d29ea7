// quorvel_bench: starts a private service manager, an echo service and the
// raw socket helpers, runs the benchmarks (the listing ones start managers and
// services of their own), prints the table and a summary, and stops
// everything it started. Accepts Google Benchmark's usual --benchmark_* flags.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>

#include "bench/call_check_benchmarks.h"
#include "bench/echo_service.h"
#include "bench/forked_child.h"
#include "bench/list_benchmarks.h"
#include "bench/monitor_benchmarks.h"
#include "bench/object_benchmarks.h"
#include "bench/raw_ping_pong.h"
#include "bench/raw_relay.h"
#include "bench/runtime_benchmarks.h"
#include "bench/summary_reporter.h"
#include "tests/support/process_harness.h"

using quorvel::bench::ForkedChild;
using quorvel::bench::RawPingPong;
using quorvel::bench::RawRelay;
using tolvane::testing::PrivateServiceManager;

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A peer that vanishes must show up as a failed write, not end the program.
  ::signal(SIGPIPE, SIG_IGN);

  // The helpers are forked before any benchmark starts a thread.
  PrivateServiceManager manager;
  if (!manager.started()) {
    std::fprintf(stderr, "quorvel_bench: the service manager did not start\n%s",
                 manager.log().c_str());
    return 1;
  }
  ForkedChild echoService([&manager](int readyFd) {
    return quorvel::bench::runEchoService(manager.socketPath(), readyFd);
  });
  if (!echoService.ready()) {
    std::fprintf(stderr, "quorvel_bench: the echo service did not register\n%s",
                 manager.log().c_str());
    return 1;
  }
  ForkedChild objectService([&manager](int readyFd) {
    return quorvel::bench::runObjectService(manager.socketPath(), readyFd);
  });
  if (!objectService.ready()) {
    std::fprintf(stderr, "quorvel_bench: the object service did not register\n%s",
                 manager.log().c_str());
    return 1;
  }
  const size_t messageBytes = quorvel::bench::invokeFrameBytes(quorvel::bench::makeSmallRequest());
  RawPingPong rawPeer(messageBytes);
  RawRelay rawRelay(messageBytes);
  if (!rawPeer.ready() || !rawRelay.ready()) {
    std::fprintf(stderr, "quorvel_bench: the raw socket helpers did not start\n");
    return 1;
  }

  quorvel::bench::registerRuntimeBenchmarks(manager, rawPeer, rawRelay);
  quorvel::bench::registerMonitorBenchmarks(manager);
  quorvel::bench::registerListBenchmarks();
  quorvel::bench::registerCallCheckBenchmarks();
  quorvel::bench::registerObjectBenchmarks(manager.socketPath());
  quorvel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
