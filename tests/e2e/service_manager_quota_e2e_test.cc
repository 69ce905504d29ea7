// quorvel-service-manager's per-user quotas and connection deadlines with
// real users and real sockets: a user that hoards connections is stopped at
// its own cap while root and other users are still served, and connections
// that never greet, stall in a frame or sit idle are dropped with a goodbye.
// The rules themselves are pinned by the daemon's unit tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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
