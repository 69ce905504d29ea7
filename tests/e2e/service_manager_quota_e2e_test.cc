// quorvel-service-manager's per-user quotas and connection deadlines with
// real users and real sockets: a user that hoards connections is stopped at
// its own cap while root and other users are still served, large replies a
// user leaves unread count against its byte quota wherever they wait, and
// connections that never greet, stall in a frame or sit idle are dropped
// with a goodbye. The rules themselves are pinned by the daemon's unit tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/status.h"
#include "tests/e2e/forked_peer.h"
#include "tests/e2e/manager_log.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

using quorvel::wire::FrameKind;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

int32_t goodbyeStatus(const WireFrame& frame) {
  quorvel::wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = 0;
  return frame.header.kind == FrameKind::kGoodbye && reader.i32(&status) ? status : kNoAnswer;
}

TEST(ServiceManagerQuotas, StopsAUserAtItsConnectionCapWhileRootAndOthersAreServed) {
  ASSERT_EQ(::getuid(), 0u) << "needs root to act as other users";
  PrivateServiceManager manager({"--max-connections", "32", "--max-connections-per-uid", "4"});
  ASSERT_TRUE(manager.started()) << manager.log();
  // One connection for the name, then four more: the fifth is one too many.
  ForkedPeer hoarder(manager.socketPath(), {u"hoard"}, kNobody, 4);
  std::vector<int32_t> expected(5, quorvel::kOk);
  expected.back() = quorvel::kLimitReached;
  ASSERT_EQ(hoarder.statuses(), expected) << manager.log();

  ForkedPeer other(manager.socketPath(), {u"other"}, kOtherUser, 3);
  EXPECT_EQ(other.statuses(), std::vector<int32_t>(4, quorvel::kOk));
  RawWirePeer root(manager.socketPath());
  EXPECT_NE(root.lookup(u"hoard"), 0u);
  EXPECT_TRUE(contains(manager.log(), std::string(kWarning) + "refused a connection from pid " +
                                          std::to_string(hoarder.pid()) +
                                          ", uid 65534: its user has 4 connections, its limit\n"))
      << manager.log();
  // The hoarder's places come back when it is gone (killed: the later
  // children hold its release pipe too).
  hoarder.kill(SIGKILL);
  ASSERT_TRUE(hoarder.reap());
  EXPECT_TRUE(waitUntil([&] {
    ForkedPeer again(manager.socketPath(), {}, kNobody, 3);
    return again.statuses() == std::vector<int32_t>(3, quorvel::kOk);
  })) << manager.log();
}

// A parcel of one byte array of about a megabyte, which the sample echo
// service returns as it came.
std::vector<uint8_t> megabyteParcel() {
  std::vector<uint8_t> bytes(1000 * 1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  quorvel::Parcel parcel;
  EXPECT_EQ(parcel.writeByteArray(bytes.data(), bytes.size()), quorvel::kOk);
  return parcel.encoded();
}

size_t unreadBytes(const RawWirePeer& peer) {
  int waiting = 0;
  return ::ioctl(peer.fd(), FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting) : 0;
}

// Waits, within a bound, until bytes have come and no more are coming: what
// the daemon writes to a reader that does not read is all in its socket.
void waitForUnreadToSettle(const RawWirePeer& peer) {
  size_t before = 0;
  for (int look = 0; look < 200; ++look) {
    const size_t now = unreadBytes(peer);
    if (now > 0 && now == before) return;
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The send buffer a socket gets unless it asks for another size.
size_t usualSendBuffer() {
  std::ifstream file("/proc/sys/net/core/wmem_default");
  size_t bytes = 0;
  file >> bytes;
  return bytes;
}

class ServiceManagerLargeReplies : public ::testing::Test {
 protected:
  static constexpr size_t kQuota = 4 * 1024 * 1024;

  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root to act as another user";
    ASSERT_TRUE(manager_.started()) << manager_.log();
    ASSERT_EQ(samples_.launchStatus(), 0) << samples_.launchError();
  }

  PrivateServiceManager manager_{{"--max-queued-bytes-per-uid", std::to_string(kQuota)}};
  DaemonizedProcess samples_{manager_, sampleServicesPath(), {}};
  const std::vector<uint8_t> parcel_ = megabyteParcel();
};

TEST_F(ServiceManagerLargeReplies, AUserThatReadsItsRepliesIsChargedForNoneOfThemAfterward) {
  // Three times the quota, one call after another over four connections.
  // Each reply waits in its socket, as much of it as the socket takes,
  // charged to the user while it waits; once read it must count no more.
  std::vector<std::unique_ptr<RawWirePeer>> callers;
  uint64_t echo = 0;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::make_unique<RawWirePeer>(manager_.socketPath(), kNobody));
    echo = callers.back()->lookup(u"echo");
    ASSERT_NE(echo, 0u);
  }
  for (int call = 0; call < 12; ++call) {
    RawWirePeer& caller = *callers[call % callers.size()];
    const uint32_t serial = caller.sendInvoke(echo, 1, parcel_);
    ASSERT_NE(serial, 0u);
    waitForUnreadToSettle(caller);
    std::vector<uint8_t> reply;
    ASSERT_EQ(caller.awaitInvokeReply(serial, &reply, std::chrono::seconds(30)), quorvel::kOk)
        << "call " << call << "\n"
        << manager_.log();
    ASSERT_TRUE(reply == parcel_) << "call " << call;
  }
}

TEST_F(ServiceManagerLargeReplies, CountsTheRepliesAUserLeavesUnreadAgainstItsQuota) {
  // Each connection asks for one megabyte and reads nothing until every
  // reply has been decided: sent (its first bytes are waiting) or refused.
  constexpr size_t kCallers = 8;
  std::vector<std::unique_ptr<RawWirePeer>> callers;
  std::vector<uint32_t> serials;
  for (size_t i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<RawWirePeer>(manager_.socketPath(), kNobody));
    const uint64_t echo = callers.back()->lookup(u"echo");
    ASSERT_NE(echo, 0u);
    serials.push_back(callers.back()->sendInvoke(echo, 1, parcel_));
    ASSERT_NE(serials.back(), 0u);
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& caller : callers) {
          if (unreadBytes(*caller) == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(30)))
      << manager_.log();

  size_t answered = 0;
  size_t refused = 0;
  for (size_t i = 0; i < kCallers; ++i) {
    std::vector<uint8_t> reply;
    const int32_t status =
        callers[i]->awaitInvokeReply(serials[i], &reply, std::chrono::seconds(30));
    if (status == quorvel::kLimitReached) {
      ++refused;
    } else {
      ASSERT_EQ(status, quorvel::kOk) << "caller " << i;
      EXPECT_TRUE(reply == parcel_) << "caller " << i;
      ++answered;
    }
  }
  // Uncounted are only the sockets' usual buffers, one per connection.
  EXPECT_GT(refused, 0u);
  EXPECT_LE(answered * parcel_.size(), kQuota + kCallers * usualSendBuffer())
      << answered << " answered";
  // Read, they count no more: the user is served in full again.
  std::vector<uint8_t> reply;
  EXPECT_EQ(callers[0]->invoke(callers[0]->lookup(u"echo"), 1, parcel_, &reply), quorvel::kOk);
}

class ServiceManagerDeadlines : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.started()) << manager_.log(); }

  // The connection gets a goodbye with this status and is closed, within a
  // bound well above the deadline.
  void expectDroppedWith(RawWirePeer& peer, int32_t status) {
    WireFrame frame;
    ASSERT_TRUE(peer.receive(&frame, std::chrono::seconds(5)));
    EXPECT_EQ(goodbyeStatus(frame), status);
    EXPECT_TRUE(peer.closedByPeer(std::chrono::seconds(5)));
  }

  PrivateServiceManager manager_{
      {"--hello-timeout-ms", "300", "--frame-timeout-ms", "300", "--idle-timeout-ms", "800"}};
};

TEST_F(ServiceManagerDeadlines, DropsAConnectionThatNeverGreets) {
  RawWirePeer silent(manager_.socketPath());
  expectDroppedWith(silent, quorvel::kTimedOut);
  EXPECT_TRUE(contains(manager_.log(), "uid 0: no hello within 300 ms\n")) << manager_.log();
}

TEST_F(ServiceManagerDeadlines, DropsAConnectionThatStopsInTheMiddleOfAFrame) {
  RawWirePeer staller(manager_.socketPath());
  ASSERT_EQ(staller.hello(), quorvel::kOk);
  const std::vector<uint8_t> frame =
      wireFrame(FrameKind::kLookup, 5, [](auto& w) { w.string(u"alpha"); });
  ASSERT_TRUE(staller.sendBytes(std::vector<uint8_t>(frame.begin(), frame.end() - 1)));
  expectDroppedWith(staller, quorvel::kTimedOut);
  EXPECT_TRUE(contains(manager_.log(), "uid 0: frame still incomplete after 300 ms\n"))
      << manager_.log();
}

TEST_F(ServiceManagerDeadlines, DropsAnIdleConnectionButKeepsAServiceWithNames) {
  RawWirePeer service(manager_.socketPath());
  ASSERT_EQ(service.registerName(u"kept", 1), quorvel::kOk);
  RawWirePeer idle(manager_.socketPath());
  ASSERT_EQ(idle.hello(), quorvel::kOk);
  expectDroppedWith(idle, quorvel::kTimedOut);
  EXPECT_TRUE(contains(manager_.log(), "uid 0: idle for 800 ms without names, handles or calls\n"))
      << manager_.log();
  EXPECT_NE(service.lookup(u"kept"), 0u);
}

}  // namespace
}  // namespace tolvane::testing
