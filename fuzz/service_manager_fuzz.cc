// Feeds arbitrary bytes to the daemon's request handling, in process: the
// input is cut into chunks, each sent by one of a few peers (different users,
// so registrations and replacements collide), with the clock moving on
// between chunks so calls time out, and peers hanging up and coming back.
// Every frame the daemon sends must parse as a whole, valid frame.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service_manager/daemon_log.h"
#include "service_manager/dispatcher.h"
#include "service_manager/frame_reader.h"
#include "wire/wire_format.h"

namespace {

using quorvel::manager::Clock;
using quorvel::manager::ConnectionId;

constexpr ConnectionId kPeers = 4;

class CheckingTransport : public quorvel::manager::PeerTransport {
 public:
  void sendFrameWithDescriptors(ConnectionId connection, std::vector<uint8_t> frame,
                                quorvel::manager::HeldDescriptors) override {
    sendFrame(connection, std::move(frame));
  }
  void sendFrame(ConnectionId connection, std::vector<uint8_t> frame) override {
    quorvel::manager::FrameReader reader;
    size_t frames = 0;
    const auto status = reader.consume(frame.data(), frame.size(), [&](const auto&) {
      ++frames;
      return true;
    });
    if (status != quorvel::kOk || frames != 1 || reader.midFrame() || connection == 0) abort();
  }
  void closePeer(ConnectionId connection) override { closed.push_back(connection); }
  bool isClosing(ConnectionId connection) const override {
    return std::find(closed.begin(), closed.end(), connection) != closed.end();
  }
  size_t queuedBytes(ConnectionId) const override { return 0; }

  std::vector<ConnectionId> closed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvel::manager::DaemonLog log(true, nullptr);
  CheckingTransport transport;
  quorvel::manager::DispatcherLimits limits;
  limits.calls.callTimeout = std::chrono::milliseconds(50);
  limits.calls.maxPendingPerCaller = 4;
  limits.maxNamesPerConnection = 8;
  quorvel::manager::Dispatcher dispatcher(limits, transport, log);
  ConnectionId generation[kPeers] = {};
  const auto connectionOf = [&](size_t peer) { return 1 + peer + kPeers * generation[peer]; };
  Clock::time_point now{};
  // Peers greet first, so the input reaches past the hello rule; peer 3 does
  // not, so the rule itself is fuzzed too. Peer 1 greets with the previous
  // version, which is never sent a kNameLost when a replacement takes its name.
  const auto connect = [&](size_t peer, uid_t uid) {
    dispatcher.peerConnected(connectionOf(peer), {static_cast<pid_t>(peer + 1), uid}, now);
    if (peer == kPeers - 1) return;
    std::vector<uint8_t> hello;
    (void)quorvel::wire::FrameWriter(quorvel::wire::FrameKind::kHello, 0)
        .u32(peer == 1 ? quorvel::wire::kCallerFieldsVersion : quorvel::wire::kProtocolVersion)
        .finish(&hello);
    dispatcher.bytesReceived(connectionOf(peer), hello.data(), hello.size(), now);
  };
  for (size_t peer = 0; peer < kPeers; ++peer) {
    connect(peer, static_cast<uid_t>(peer % 2 == 0 ? 0 : 1000 + peer));
  }
  // Each chunk: one control byte (peer, and whether it hangs up after), one
  // length byte, then that many bytes (or what is left).
  while (size >= 2) {
    const size_t peer = data[0] % kPeers;
    const bool hangUp = (data[0] & 0x80) != 0;
    now += std::chrono::milliseconds(data[0] & 0x30);
    const size_t count = std::min<size_t>(data[1], size - 2);
    dispatcher.bytesReceived(connectionOf(peer), data + 2, count, now);
    data += 2 + count;
    size -= 2 + count;
    dispatcher.expireDeadlines(now);
    if (hangUp) transport.closed.push_back(connectionOf(peer));
    // Taken out first: greeting a new peer may close one, for the next round.
    std::vector<ConnectionId> closed;
    closed.swap(transport.closed);
    for (const ConnectionId connection : closed) {
      dispatcher.peerClosed(connection);
      const size_t index = (connection - 1) % kPeers;
      if (connection == connectionOf(index)) {
        ++generation[index];
        connect(index, 1000);
      }
    }
  }
  for (const ConnectionId connection : transport.closed) dispatcher.peerClosed(connection);
  for (size_t peer = 0; peer < kPeers; ++peer) dispatcher.peerClosed(connectionOf(peer));
  if (dispatcher.callsInFlight() != 0 || dispatcher.registry().nameCount() != 0) abort();
  return 0;
}
