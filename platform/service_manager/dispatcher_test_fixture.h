// The fixture the dispatcher's tests share: a dispatcher over a recording
// transport with three greeted peers (a service and two callers), small
// limits, and helpers that send requests and read the replies. Test-only;
// not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service_manager/dispatcher.h"
#include "testing/recording_transport.h"

namespace quorvel::manager::dispatcher_tests {

using testing::makeFrame;
using testing::RecordingTransport;
using testing::statusOf;
using wire::FrameKind;

// Connection ids of the three peers the fixture greets; the pids 100-102 and uids 1000-1002 given
// in the constructor show up in log lines.
inline constexpr ConnectionId kService = 20;
inline constexpr ConnectionId kCaller = 21;
inline constexpr ConnectionId kSecondCaller = 22;
inline constexpr std::chrono::milliseconds kCallTimeout{1000};
// Kept small so that tests reach these caps after only a few requests.
inline constexpr size_t kPendingCap = 3;
inline constexpr size_t kNameCap = 4;
inline constexpr std::chrono::milliseconds kHelloTimeout{2000};
inline constexpr std::chrono::milliseconds kFrameTimeout{5000};
inline constexpr std::chrono::milliseconds kIdleTimeout{60000};
inline constexpr size_t kMaxInHello = 3;
inline constexpr size_t kBusyUserBytes = 1 << 20;

// Only these fields are set; every other limit keeps the default of a default-constructed
// DispatcherLimits.
inline DispatcherLimits testLimits() {
  DispatcherLimits limits;
  limits.calls.callTimeout = kCallTimeout;
  limits.calls.maxPendingPerCaller = kPendingCap;
  limits.maxNamesPerConnection = kNameCap;
  limits.deadlines.hello = kHelloTimeout;
  limits.deadlines.frame = kFrameTimeout;
  limits.deadlines.idle = kIdleTimeout;
  limits.deadlines.maxInHello = kMaxInHello;
  limits.calls.busyUserQueuedBytes = kBusyUserBytes;
  return limits;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Each search resumes one byte past the last match, so overlapping matches are counted: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The connection was sent one goodbye with this status and closed.
inline void expectDroppedWith(RecordingTransport& transport, ConnectionId connection,
                              StatusCode status) {
  // take() removes what it returns, so a later check of the same connection sees only what was
  // sent after this one.
  const std::vector<InboundFrame> frames = transport.take(connection);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.kind, FrameKind::kGoodbye);
  EXPECT_EQ(statusOf(frames[0]), status);
  EXPECT_EQ(transport.closed.count(connection), 1u);
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The limits parameter lets a derived fixture run with other limits; the three greetings happen
  // before any test body runs, and the log is cleared afterwards so that a test sees only its own
  // lines.
  explicit DispatcherTest(DispatcherLimits limits = testLimits())
      : dispatcher_(limits, transport_, log_) {
    connect(kService, {100, 1000});
    connect(kCaller, {101, 1001});
    connect(kSecondCaller, {102, 1002});
    logText_.clear();
  }

  // Connects and greets, leaving nothing to read.
  void connect(ConnectionId connection, const PeerIdentity& identity) {
    dispatcher_.peerConnected(connection, identity, now_);
    send(connection,
         makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
    // The reply to the hello is discarded, so the first frame a test reads is one its own request
    // caused.
    transport_.take(connection);
  }

  void send(ConnectionId connection, const std::vector<uint8_t>& bytes) {
    dispatcher_.bytesReceived(connection, bytes.data(), bytes.size(), now_);
  }

  // The one frame the connection was sent since the last look.
  InboundFrame onlyFrame(ConnectionId connection) {
    std::vector<InboundFrame> frames = transport_.take(connection);
    // EXPECT rather than ASSERT, so the test goes on; with no frame an empty InboundFrame comes
    // back and the caller's own checks on kind and serial fail, and with several frames only the
    // first is returned.
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? InboundFrame{} : std::move(frames.front());
  }

  StatusCode registerName(ConnectionId connection, const std::u16string& name, uint64_t id,
                          FrameKind kind = FrameKind::kRegister) {
    // Every registration uses serial 40, so a stale reply from an earlier request would fail the
    // serial check below.
    send(connection, makeFrame(kind, 40, [&](auto& w) { w.u64(id).string(name); }));
    const InboundFrame reply = onlyFrame(connection);
    EXPECT_EQ(reply.header.kind, FrameKind::kRegisterReply);
    EXPECT_EQ(reply.header.serial, 40u);
    return statusOf(reply);
  }

  // The status and handle of a kLookupReply.
  std::pair<StatusCode, uint64_t> lookup(ConnectionId connection, const std::u16string& name) {
    send(connection, makeFrame(FrameKind::kLookup, 41, [&](auto& w) { w.string(name); }));
    const InboundFrame reply = onlyFrame(connection);
    EXPECT_EQ(reply.header.kind, FrameKind::kLookupReply);
    // A lookup reply holds exactly an i32 status and a u64 handle; atEnd() fails a reply that
    // carries anything more.
    wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = 0;
    uint64_t handle = 0;
    EXPECT_TRUE(reader.i32(&status) && reader.u64(&handle) && reader.atEnd());
    return {status, handle};
  }

  void invoke(ConnectionId caller, uint32_t serial, uint64_t handle,
              const std::vector<uint8_t>& parcel = {}) {
    // The invoke payload is laid out as the handle, two fixed u32 values (5 and 0), and then the
    // parcel's raw bytes.
    send(caller, makeFrame(FrameKind::kInvoke, serial, [&](auto& w) {
           w.u64(handle).u32(5).u32(0).bytes(parcel.data(), parcel.size());
         }));
  }

  void invokeRetryable(ConnectionId caller, uint32_t serial, uint64_t handle,
                       const std::vector<uint8_t>& parcel = {}) {
    // Laid out the same way as invoke(); only the frame kind is different.
    send(caller, makeFrame(FrameKind::kInvokeRetryable, serial, [&](auto& w) {
           w.u64(handle).u32(5).u32(0).bytes(parcel.data(), parcel.size());
         }));
  }

  // Registers "alpha" as object 7 of kService and returns its handle.
  uint64_t serveAlpha() {
    EXPECT_EQ(registerName(kService, u"alpha", 7), kOk);
    // The handle returned is the one kCaller was given, for kCaller to use in its calls.
    return lookup(kCaller, u"alpha").second;
  }

  // The serial of the one kTransaction the service was sent.
  uint32_t forwardedSerial() {
    // The serial the daemon chose for the forwarded call, which replyFromService() has to echo
    // back.
    const InboundFrame frame = onlyFrame(kService);
    EXPECT_EQ(frame.header.kind, FrameKind::kTransaction);
    return frame.header.serial;
  }

  // The from parameter lets a test send a reply from a connection that was never sent the call.
  void replyFromService(uint32_t serial, StatusCode status, const std::vector<uint8_t>& parcel,
                        ConnectionId from = kService) {
    send(from, makeFrame(FrameKind::kTransactionReply, serial,
                         [&](auto& w) { w.i32(status).bytes(parcel.data(), parcel.size()); }));
  }

  void expectInvokeReply(ConnectionId caller, uint32_t serial, StatusCode status,
                         const std::vector<uint8_t>& parcel = {}) {
    const InboundFrame reply = onlyFrame(caller);
    EXPECT_EQ(reply.header.kind, FrameKind::kInvokeReply);
    EXPECT_EQ(reply.header.serial, serial);
    EXPECT_EQ(statusOf(reply), status);
    // The first four bytes of the payload are the status, which statusOf() reads; whatever follows
    // must be the service's parcel, unchanged.
    EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 4, reply.payload.end()), parcel);
  }

  // Declared before dispatcher_, so the log, its text and the transport that dispatcher_ borrows
  // are constructed before it and destroyed after it.
  std::string logText_;
  DaemonLog log_{true, &logText_};
  RecordingTransport transport_;
  Dispatcher dispatcher_;
  // Every helper stamps its calls with now_, so time moves only when a test changes this field.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

}  // namespace quorvel::manager::dispatcher_tests
