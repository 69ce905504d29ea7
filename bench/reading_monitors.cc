/*
 * Opens many monitor connections in one process and keeps them drained. attachMonitor opens a
 * manager channel, requires the monitor feature in the greeting and needs a kOk reply to its
 * kMonitor request. runReadingMonitors attaches every monitor before announcing readiness. It then
 * polls the stop descriptor together with all monitors and discards whatever the readable ones
 * hold.
 */
#include "bench/reading_monitors.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "bench/forked_child.h"
#include "bench/raw_frames.h"
#include "wire/manager_socket.h"

namespace quorvel::bench {
namespace {

// Bounds the process even when no stop byte ever comes.
constexpr std::chrono::minutes kLongestReading{2};
constexpr size_t kReadChunkBytes = 256 * 1024;

std::unique_ptr<FrameChannel> attachMonitor(const std::string& socketPath) {
  std::unique_ptr<FrameChannel> channel;
  ManagerGreeting greeting;
  if (openManagerChannel(socketPath.c_str(), 1, &channel, &greeting) != kOk ||
      (greeting.features & wire::kFeatureMonitor) == 0) {
    return nullptr;
  }
  const auto watchAll = frameOf(wire::FrameKind::kMonitor, 2, [](auto& w) { w.u32(0); });
  Frame reply;
  if (!exchange(*channel, watchAll, 2, wire::FrameKind::kMonitorReply, &reply) ||
      statusOf(reply) != kOk) {
    return nullptr;
  }
  return channel;
}

// Reads whatever each readable socket holds; the events themselves do not
// matter here, only that they are taken as fast as they come. A monitor the
// manager dropped is watched no more.
void drainReadable(std::vector<pollfd>& watched, std::vector<uint8_t>& chunk) {
  // Starts at 1 because entry 0 is the stop descriptor.
  for (size_t i = 1; i < watched.size(); ++i) {
    if (watched[i].revents == 0) continue;
    ssize_t got = 0;
    // MSG_DONTWAIT lets the reads run until the socket would block, without stalling the loop.
    while ((got = ::recv(watched[i].fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) {
    }
    // Setting fd to -1 makes poll ignore the entry. EAGAIN and EINTR keep it watched.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) watched[i].fd = -1;
  }
}

}  // namespace

int runReadingMonitors(const std::string& socketPath, int count, int readyFd, int stopFd) {
  std::vector<std::unique_ptr<FrameChannel>> monitors;
  for (int i = 0; i < count; ++i) {
    monitors.push_back(attachMonitor(socketPath));
    // A single refused monitor returns 3, before readiness is announced.
    if (monitors.back() == nullptr) return 3;
  }
  ForkedChild::announceReady(readyFd);
  std::vector<pollfd> watched = {{stopFd, POLLIN, 0}};
  for (const auto& monitor : monitors) watched.push_back({monitor->fd(), POLLIN, 0});
  std::vector<uint8_t> chunk(kReadChunkBytes);
  const auto end = std::chrono::steady_clock::now() + kLongestReading;
  while (std::chrono::steady_clock::now() < end) {
    // Poll errors retry, and the 100 ms timeout lets the end time be checked again.
    if (::poll(watched.data(), watched.size(), 100) < 0) continue;
    if (watched[0].revents != 0) return 0;
    drainReadable(watched, chunk);
  }
  return 0;
}

}  // namespace quorvel::bench
