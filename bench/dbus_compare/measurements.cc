/*
 * Builds the comparison's measurements, each a closure that runs a timed part in forked client
 * processes through runClientProcesses and turns the returned ClientReport values into table
 * cells. Latency, pipelined and array measurements use one client; throughput runs several clients
 * released together. A timed part returns an empty ClientReport, whose ok is false, at its first
 * failed call, which makes the whole measurement nullopt. The Workload sets call counts and
 * durations, and quick mode shrinks them.
 */
#include "bench/dbus_compare/measurements.h"

#include <chrono>

#include "bench/dbus_compare/client_processes.h"
#include "bench/dbus_compare/round_table.h"

namespace quorvel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Elapsed steady-clock time in seconds, as a double.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A bound on a timed part that should take about `expectedSeconds`.
milliseconds reportTimeout(double expectedSeconds) {
  // 30 s fixed plus ten times the expected duration: reportTimeout(1.0) is 40000 ms and
  // reportTimeout(0) is 30000 ms.
  return milliseconds(30000 + static_cast<long>(expectedSeconds * 10000));
}

std::optional<ClientReport> runOneClient(const ClientFactory& connect, const TimedPart& part,
                                         milliseconds timeout) {
  // On success the vector holds exactly one report, so front() is that client's.
  const auto reports = runClientProcesses(1, connect, part, timeout);
  if (!reports) return std::nullopt;
  return reports->front();
}

std::vector<std::optional<double>> measureLatency(const ClientFactory& connect, size_t calls) {
  const auto report = runOneClient(
      connect,
      [calls](EchoClient& client) {
        // Per-call times in microseconds, reserved up front so the vector does not reallocate
        // while calls are being timed.
        std::vector<double> micros;
        micros.reserve(calls);
        for (size_t i = 0; i < calls; ++i) {
          const auto start = Clock::now();
          if (!client.callSmall()) return ClientReport{};
          micros.push_back(secondsSince(start) * 1e6);
        }
        // The p50 and p99 of the per-call times go in `first` and `second`, the two rows of this
        // measurement.
        return ClientReport{true, *percentile(micros, 0.5), *percentile(micros, 0.99)};
      },
      reportTimeout(0));
  // Both rows fail together or both hold values.
  if (!report) return {std::nullopt, std::nullopt};
  return {report->first, report->second};
}

// Every client calls for `seconds` from the common release; the figure is
// the sum of each client's own calls per second.
std::optional<double> measureThroughput(const ClientFactory& connect, size_t clients,
                                        double seconds) {
  const auto reports = runClientProcesses(
      clients, connect,
      [seconds](EchoClient& client) {
        const auto start = Clock::now();
        // Counted as a double to match ClientReport's fields.
        double calls = 0;
        // The deadline is checked before each call, so a client can overrun `seconds` by up to one
        // call; `second` carries the actual elapsed time.
        while (secondsSince(start) < seconds) {
          if (!client.callSmall()) return ClientReport{};
          ++calls;
        }
        return ClientReport{true, calls, secondsSince(start)};
      },
      reportTimeout(seconds));
  if (!reports) return std::nullopt;
  double perSecond = 0;
  // Each client's rate uses its own elapsed time: 9000 calls in 1.0 s and 11000 in 1.1 s sum to
  // 9000 + 10000 = 19000 calls/s.
  for (const ClientReport& report : *reports) perSecond += report.first / report.second;
  return perSecond;
}

std::optional<double> measurePipelined(const ClientFactory& connect, size_t calls) {
  const auto report = runOneClient(
      connect,
      [calls](EchoClient& client) {
        const auto start = Clock::now();
        // The time covers the whole pipelined run, including filling and draining the window.
        if (!client.callPipelined(calls, kPipelineWindow)) return ClientReport{};
        return ClientReport{true, static_cast<double>(calls) / secondsSince(start), 0};
      },
      reportTimeout(0));
  if (!report) return std::nullopt;
  return report->first;
}

// Megabytes (10^6 bytes) of payload echoed per second; each byte travels to
// the service and back.
std::optional<double> measureArrays(const ClientFactory& connect, size_t bytes, size_t calls) {
  const auto report = runOneClient(
      connect,
      [bytes, calls](EchoClient& client) {
        std::vector<uint8_t> payload(bytes);
        // Bytes follow i * 7 truncated to 8 bits, so the payload varies rather than being uniform.
        for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<uint8_t>(i * 7);
        if (!client.callBytes(payload)) return ClientReport{};  // untimed: first-touch costs
        const auto start = Clock::now();
        for (size_t i = 0; i < calls; ++i) {
          if (!client.callBytes(payload)) return ClientReport{};
        }
        // Counted in one direction only: 64 KiB echoed 400 times is 65536 × 400 / 10^6 = 26.2144
        // MB.
        const double megabytes = static_cast<double>(bytes * calls) / 1e6;
        return ClientReport{true, megabytes / secondsSince(start), 0};
      },
      reportTimeout(0));
  if (!report) return std::nullopt;
  return report->first;
}

}  // namespace

Workload defaultWorkload(bool quick, size_t largeArrayBytes) {
  // In Workload's field order: 200 latency calls, 0.1 s per throughput row for 1 and 4 clients,
  // 512 pipelined calls, 10 small-array and 2 large-array echoes.
  if (quick) return {200, 0.1, {1, 4}, 512, 10, 2, largeArrayBytes};
  // 5000 latency calls, 1 s per throughput row for 1, 4 and 16 clients, 20000 pipelined calls, 400
  // small-array and 40 large-array echoes.
  return {5000, 1.0, {1, 4, 16}, 20000, 400, 40, largeArrayBytes};
}

std::vector<Measurement> allMeasurements(const Workload& w) {
  std::vector<Measurement> all;
  // Latency comes first, with two labels to match the two values measureLatency returns.
  all.push_back({{"small call, p50", "small call, p99"}, "µs", [w](const ClientFactory& connect) {
                   return measureLatency(connect, w.latencyCalls);
                 }});
  // One measurement per client count, labelled with the count and a plural "s" when it is not 1;
  // the closures copy `w` so they outlive the argument.
  for (const size_t clients : w.clientCounts) {
    const std::string label = "throughput, " + std::to_string(clients) + " synchronous client" +
                              (clients == 1 ? "" : "s");
    all.push_back({{label}, "calls/s", [w, clients](const ClientFactory& connect) {
                     return std::vector{measureThroughput(connect, clients, w.throughputSeconds)};
                   }});
  }
  // The label's 128 is kPipelineWindow, the window measurePipelined passes.
  all.push_back({{"pipelined, 128 in flight"}, "calls/s", [w](const ClientFactory& connect) {
                   return std::vector{measurePipelined(connect, w.pipelinedCalls)};
                 }});
  all.push_back({{"64 KiB byte array echo"}, "MB/s", [w](const ClientFactory& connect) {
                   return std::vector{measureArrays(connect, kSmallArrayBytes, w.smallArrayCalls)};
                 }});
  // The largest array the project carries falls a few bytes short of 1 MiB.
  const std::string large =
      "1 MiB − " + std::to_string((size_t{1} << 20) - w.largeArrayBytes) + " B byte array echo";
  // With largeArrayBytes of 1048570, the label built just above reads "1 MiB − 6 B byte array
  // echo".
  all.push_back({{large}, "MB/s", [w](const ClientFactory& connect) {
                   return std::vector{measureArrays(connect, w.largeArrayBytes, w.largeArrayCalls)};
                 }});
  return all;
}

}  // namespace quorvel::bench
