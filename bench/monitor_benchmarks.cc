/*
 * Measures what monitors cost callers of the echo service through the manager started by main.
 * attachMonitor opens a raw frame channel and asks it to receive a copy of every call. readCopies
 * runs that channel in a forked process, decoding and formatting each copy. benchWatching measures
 * calls per second in alternating slices with no monitor, a reading monitor and a monitor that
 * never reads, and samples the daemon's resident memory. benchManyReaders measures small calls'
 * p99 while a forked caller makes large calls, first with no monitor, then with kManyReaders
 * reading monitors.
 */
#include "bench/monitor_benchmarks.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/echo_service.h"
#include "bench/forked_child.h"
#include "bench/resident_memory.h"
#include "bench/runtime_benchmarks.h"
#include "monitor/event_lines.h"
#include "quorvel/client/service_manager.h"
#include "wire/manager_socket.h"
#include "wire/monitor_event.h"

namespace quorvel::bench {
namespace {

constexpr uint32_t kEchoCode = 1;
constexpr std::chrono::milliseconds kAnswerTimeout{5000};

// A channel to the manager that watches every call; null when refused.
std::unique_ptr<FrameChannel> attachMonitor(const std::string& socketPath) {
  std::unique_ptr<FrameChannel> channel;
  ManagerGreeting greeting;
  // The monitor request is sent only after the greeting succeeds; any failure up to the status
  // check returns null, which closes the channel.
  if (openManagerChannel(socketPath.c_str(), 1, &channel, &greeting) != kOk) return nullptr;
  std::vector<uint8_t> request;
  (void)wire::FrameWriter(wire::FrameKind::kMonitor, 2).u32(0).finish(&request);
  Frame reply;
  if (channel->send(request, deadlineAfter(kAnswerTimeout)) != kOk ||
      channel->receive(&reply, deadlineAfter(kAnswerTimeout)) != ReceiveResult::kGotFrame ||
      reply.header.kind != wire::FrameKind::kMonitorReply) {
    return nullptr;
  }
  wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
  int32_t status = kOk;
  // The reply must be a kMonitorReply whose first i32 reads as kOk.
  if (!reader.i32(&status) || status != kOk) return nullptr;
  return channel;
}

// The reading monitor's process: every copy decoded and formatted as
// quorvel-monitor prints it, the lines written to /dev/null.
int readCopies(const std::string& socketPath, int readyFd) {
  // Readiness is announced only after the monitor is attached, so a refused attach ends the child
  // with status 1 first, and the parent's ForkedChild reports not ready.
  const std::unique_ptr<FrameChannel> channel = attachMonitor(socketPath);
  if (!channel) return 1;
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ForkedChild::announceReady(readyFd);
  Frame frame;
  // The loop runs until receive returns anything other than a frame, such as the manager closing
  // the channel.
  while (channel->receive(&frame, kNoDeadline) == ReceiveResult::kGotFrame) {
    wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
    wire::MonitorEventFields event;
    // A copy whose event fields do not read ends the process with status 1; a parcel that fails to
    // decode is still formatted.
    if (!wire::readMonitorEventFields(reader, &event)) return 1;
    Parcel parcel;
    (void)parcel.decode(reader.rest(), reader.remaining());
    const std::string line = monitor::textLine(event, parcel) + "\n";
    if (::write(sink, line.data(), line.size()) < 0) return 1;
  }
  return 0;
}

// Calls the echo service on one connection for the given time; calls per
// second, or -1 when a call failed.
double callsPerSecond(IBinder& echo, std::chrono::milliseconds slice) {
  const Parcel request = makeSmallRequest();
  const auto started = std::chrono::steady_clock::now();
  const auto end = started + slice;
  size_t calls = 0;
  // The clock is checked before each call, so at least one call is made, and the last one may end
  // past the slice.
  for (auto now = started; now < end; now = std::chrono::steady_clock::now()) {
    Parcel reply;
    if (echo.invoke(kEchoCode, request, &reply, 0) != kOk) return -1;
    ++calls;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // The calls are divided by the measured time, not by the slice: 6,000 calls in 0.6 s give 10,000
  // per second.
  return static_cast<double>(calls) / took.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The vector is taken by copy, so sorting does not change the caller's figures. For an even
  // count this picks the upper middle value (index 2 of 4), and an empty vector gives 0.
  return values.empty() ? 0 : values[values.size() / 2];
}

void setBytes(benchmark::State& state, const char* name, int64_t kib) {
  // The KiB figure is turned into bytes and marked kIs1024, so the report scales by 1024.
  state.counters[name] = benchmark::Counter(
      static_cast<double>(kib) * 1024, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

constexpr int kRounds = 9;
constexpr std::chrono::milliseconds kSlice{600};
constexpr std::chrono::milliseconds kStallFillTime{1000};

void benchWatching(benchmark::State& state, const std::string& socketPath, pid_t daemon) {
  const auto manager = connectServiceManager(socketPath.c_str());
  const sp<IBinder> echo =
      manager ? manager->lookupService(String16(kEchoServiceName)) : sp<IBinder>();
  if (!echo) {
    state.SkipWithError("the echo service is not reachable");
    return;
  }
  std::vector<double> none, reading, stalled;
  // The idle figure is taken once, before any monitor is attached.
  const int64_t beforeKiB = residentKiB(daemon);
  int64_t stalledKiB = 0;
  bool failed = false;
  for (auto _ : state) {
    // With Iterations(1) there is one pass of kRounds rounds, so each vector holds nine figures
    // and the median is the fifth in sorted order. A failure stops further rounds.
    for (int round = 0; round < kRounds && !failed; ++round) {
      none.push_back(callsPerSecond(*echo, kSlice));
      {
        // The reading monitor exists only inside this block; its ForkedChild destructor stops it
        // before the stalled part of the round.
        ForkedChild monitor([&](int readyFd) { return readCopies(socketPath, readyFd); });
        failed = failed || !monitor.ready();
        reading.push_back(callsPerSecond(*echo, kSlice));
      }
      // The monitor that never reads stays attached until the end of the round, across the fill
      // time, the measured slice and the memory sample.
      const std::unique_ptr<FrameChannel> neverRead = attachMonitor(socketPath);
      failed = failed || !neverRead;
      // Until its socket buffer and queue are full a monitor that never reads
      // still gets every copy built and sent; measure the stall, not that.
      (void)callsPerSecond(*echo, kStallFillTime);
      stalled.push_back(callsPerSecond(*echo, kSlice));
      // Memory is sampled while the stalled monitor is still attached, and the largest figure over
      // all rounds is kept.
      stalledKiB = std::max(stalledKiB, residentKiB(daemon));
    }
  }
  // callsPerSecond marks a failed call with -1 without setting failed, so those figures are
  // checked here after all rounds.
  for (const auto* figures : {&none, &reading, &stalled}) {
    failed =
        failed || std::any_of(figures->begin(), figures->end(), [](double v) { return v < 0; });
  }
  if (failed) {
    state.SkipWithError("a monitor was refused or a call failed");
    return;
  }
  state.counters[kNoMonitorCounter] = median(none);
  state.counters[kReadingMonitorCounter] = median(reading);
  state.counters[kStalledMonitorCounter] = median(stalled);
  setBytes(state, kIdleResidentCounter, beforeKiB);
  setBytes(state, kStalledResidentCounter, stalledKiB);
}

// The large calls: a parcel just under the 1 MiB limit, echoed back whole.
Parcel makeLargeRequest() {
  Parcel request;
  // Each call carries 1,000,000 bytes of 0x5a, the same count as kLargeCallBytes.
  const std::vector<uint8_t> bytes(1000 * 1000, 0x5a);
  (void)request.writeByteArray(bytes.data(), bytes.size());
  return request;
}

// A caller making large calls back to back until it is stopped.
int callLargeForever(const std::string& socketPath, int readyFd) {
  const auto manager = connectServiceManager(socketPath.c_str());
  const sp<IBinder> echo =
      manager ? manager->lookupService(String16(kEchoServiceName)) : sp<IBinder>();
  if (!echo) return 1;
  const Parcel request = makeLargeRequest();
  ForkedChild::announceReady(readyFd);
  // The loop ends only on a failed call, with status 1; otherwise the process runs until its
  // ForkedChild stops it.
  for (;;) {
    Parcel reply;
    if (echo->invoke(kEchoCode, request, &reply, 0) != kOk) return 1;
  }
}

// The 99th percentile in ms of small calls made every 2 ms for the slice; -1
// when a call failed.
double smallCallP99Ms(IBinder& echo, std::chrono::milliseconds slice) {
  const Parcel request = makeSmallRequest();
  std::vector<double> took;
  const auto end = std::chrono::steady_clock::now() + slice;
  // now is reset after the sleep, so each recorded time covers the call alone and leaves out the 2
  // ms pause.
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    Parcel reply;
    if (echo.invoke(kEchoCode, request, &reply, 0) != kOk) return -1;
    const std::chrono::duration<double, std::milli> call = std::chrono::steady_clock::now() - now;
    took.push_back(call.count());
    ::usleep(2000);
  }
  std::sort(took.begin(), took.end());
  // The index rounds down: 1,500 samples pick the 1,486th fastest, and fewer than 100 samples pick
  // the slowest.
  return took.empty() ? -1 : took[took.size() * 99 / 100];
}

constexpr int kManyReaders = 30;
constexpr std::chrono::milliseconds kLatencySlice{3000};

// Small calls' p99 while another caller makes large calls, with no monitor
// and with kManyReaders monitors reading every copy.
void benchManyReaders(benchmark::State& state, const std::string& socketPath) {
  const auto manager = connectServiceManager(socketPath.c_str());
  const sp<IBinder> echo =
      manager ? manager->lookupService(String16(kEchoServiceName)) : sp<IBinder>();
  if (!echo) {
    state.SkipWithError("the echo service is not reachable");
    return;
  }
  double none = 0, watched = 0;
  bool failed = false;
  for (auto _ : state) {
    ForkedChild largeCaller([&](int readyFd) { return callLargeForever(socketPath, readyFd); });
    // The large caller runs through both measurements; the first p99 is taken with it running but
    // with no monitor attached.
    failed = !largeCaller.ready();
    none = smallCallP99Ms(*echo, kLatencySlice);
    std::vector<std::unique_ptr<ForkedChild>> readers;
    // failed is overwritten by each reader's readiness, and the loop stops at the first reader
    // that is not ready. The second p99 is still taken, but its result is discarded when a reader
    // failed.
    for (int i = 0; i < kManyReaders && !failed; ++i) {
      readers.push_back(std::make_unique<ForkedChild>(
          [&](int readyFd) { return readCopies(socketPath, readyFd); }));
      failed = !readers.back()->ready();
    }
    // The readers are destroyed at the end of the iteration, before the large caller, since they
    // were declared after it.
    watched = smallCallP99Ms(*echo, kLatencySlice);
  }
  if (failed || none < 0 || watched < 0) {
    state.SkipWithError("a monitor was refused or a call failed");
    return;
  }
  state.counters[kNoMonitorP99Counter] = none;
  state.counters[kManyReadersP99Counter] = watched;
}

}  // namespace

void registerMonitorBenchmarks(const tolvane::testing::PrivateServiceManager& manager) {
  const std::string socketPath = manager.socketPath();
  const pid_t daemon = manager.pid();
  // The lambdas capture the socket path and pid by copy, because they run later, inside
  // RunSpecifiedBenchmarks.
  benchmark::RegisterBenchmark(
      kMonitorBenchmark,
      [socketPath, daemon](benchmark::State& state) { benchWatching(state, socketPath, daemon); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      kManyReadersBenchmark,
      [socketPath](benchmark::State& state) { benchManyReaders(state, socketPath); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace quorvel::bench
