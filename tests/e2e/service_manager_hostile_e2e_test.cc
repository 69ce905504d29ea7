// quorvel-service-manager against peers that try to wear it down: callers
// that flood a slow service, and peers that ask for large replies and never
// read them, or more names than the daemon keeps. The daemon must refuse or
// drop the offender, log the true reason once, and keep serving everyone else.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/status.h"
#include "tests/e2e/forked_peer.h"
#include "tests/e2e/manager_log.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"
#include "wire/wire_format.h"

namespace tolvane::testing {
namespace {

using quorvel::wire::FrameKind;

constexpr uid_t kNobodyUid = 65534;

std::string pidAndUid(pid_t pid) {
  return "pid " + std::to_string(pid) + ", uid " + std::to_string(::getuid());
}

// The names a throttle summary counted for `uid`, over all its summary
// lines: a burst that outlasts one summary period is counted in several.
int summarisedNames(const std::string& log, const std::string& uid, const std::string& verb) {
  const std::regex summary(uid + " " + verb + " ([0-9]+) more names since the last such line");
  int total = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it) {
    total += std::stoi((*it)[1].str());
  }
  return total;
}

// A kInvoke carrying a parcel of about a mebibyte.
std::vector<uint8_t> largeInvoke(uint64_t handle, uint32_t serial) {
  quorvel::Parcel parcel;
  const std::vector<uint8_t> filler(1000 * 1000, 0x5a);
  EXPECT_EQ(parcel.writeByteArray(filler.data(), filler.size()), quorvel::kOk);
  return wireFrame(FrameKind::kInvoke, serial, [&](auto& w) {
    w.u64(handle).u32(1).u32(0).bytes(parcel.encoded().data(), parcel.encoded().size());
  });
}

class ServiceManagerHostileE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.started()) << manager_.log(); }

  PrivateServiceManager manager_;
};

TEST_F(ServiceManagerHostileE2e, RefusesCallsToASlowServiceInsteadOfDroppingIt) {
  // Small fixed replies, so that only the calls can fill a queue.
  TestService service(manager_, {"slow"}, {"--delay-ms", "200", "--reply", "i32 7"});
  ASSERT_TRUE(service.started());
  RawWirePeer caller(manager_.socketPath());
  const uint64_t handle = caller.lookup(u"slow");
  ASSERT_NE(handle, 0u);
  constexpr uint32_t kCalls = 40;
  for (uint32_t serial = 1; serial <= kCalls; ++serial) {
    ASSERT_TRUE(caller.sendBytes(largeInvoke(handle, serial)));
  }
  int answered = 0;
  int refused = 0;
  WireFrame reply;
  for (uint32_t got = 0; got < kCalls; ++got) {
    ASSERT_TRUE(caller.receive(&reply, std::chrono::seconds(60))) << "after " << got << " replies";
    ASSERT_EQ(reply.header.kind, FrameKind::kInvokeReply);
    const int32_t status =
        static_cast<int32_t>(reply.payload.at(0) | reply.payload.at(1) << 8 |
                             reply.payload.at(2) << 16 | reply.payload.at(3) << 24);
    if (status == quorvel::kLimitReached) {
      ++refused;
    } else {
      EXPECT_EQ(status, quorvel::kOk);
      ++answered;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(answered, 0);

  RawWirePeer later(manager_.socketPath());
  EXPECT_EQ(later.lookup(u"slow"), handle);
  EXPECT_EQ(later.invoke(handle, 1, {}), quorvel::kOk);
  const std::string log = manager_.log();
  EXPECT_TRUE(contains(log, std::string(kWarning) + "refused a call from " + pidAndUid(::getpid()) +
                                ": its service is not reading its calls ("))
      << log;
  EXPECT_FALSE(contains(log, "dropped " + pidAndUid(service.pid()))) << log;
  EXPECT_FALSE(contains(log, "unregistered")) << log;
}

TEST_F(ServiceManagerHostileE2e, DropsAPeerThatAsksForListsAndNeverReadsThem) {
  // Long names fill each list page, so the flooder's queue fills fast.
  std::vector<std::u16string> names;
  for (char16_t i = 0; i < 200; ++i) {
    names.push_back(std::u16string(250, u'n') +
                    std::u16string{char16_t(u'0' + i / 10), char16_t(u'0' + i % 10)});
  }
  ForkedPeer owner(manager_.socketPath(), names);
  ASSERT_EQ(owner.statuses(), std::vector<int32_t>(names.size(), quorvel::kOk));
  RawWirePeer bystander(manager_.socketPath());
  const uint64_t handle = bystander.lookup(names.front());
  ASSERT_NE(handle, 0u);

  RawWirePeer flooder(manager_.socketPath());
  ASSERT_TRUE(flooder.greet());
  std::vector<uint8_t> burst;
  for (int i = 0; i < 1024; ++i) {
    const auto frame = wireFrame(FrameKind::kList, 1, [](auto& w) { w.string(u""); });
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  const std::string dropLine =
      std::string(kWarning) + "dropped " + pidAndUid(::getpid()) + ": it stopped reading (";
  for (int round = 0; round < 1000 && flooder.sendBytes(burst); ++round) {
    ASSERT_NE(bystander.lookup(names.back()), 0u);
    if (contains(manager_.log(), dropLine)) break;
  }
  EXPECT_TRUE(waitUntil([&] { return contains(manager_.log(), dropLine); })) << manager_.log();
  EXPECT_TRUE(flooder.closedByPeer(std::chrono::seconds(30)));

  EXPECT_EQ(bystander.lookup(names.front()), handle);
  std::vector<std::u16string> listed;
  EXPECT_TRUE(bystander.listAll(&listed));
  EXPECT_EQ(listed.size(), names.size());
  const std::string log = manager_.log();
  EXPECT_FALSE(contains(log, "dropped " + pidAndUid(owner.pid()))) << log;
  EXPECT_FALSE(contains(log, "disconnected in the middle of a frame")) << log;
}

// Sends large calls without pause, never reading the answers, until stopped.
class Streamer {
 public:
  explicit Streamer(const std::string& socketPath) : peer_(socketPath) {
    EXPECT_TRUE(peer_.greet());
    const int bytes = 4 * 1024 * 1024;  // a full socket keeps it readable for the daemon
    (void)::setsockopt(peer_.fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    thread_ = std::thread([this] { stream(); });
  }
  ~Streamer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void stream() {
    const std::vector<uint8_t> call = largeInvoke(424242, 2);
    size_t sent = 0;
    while (!stop_) {
      const ssize_t n =
          ::send(peer_.fd(), call.data() + sent, call.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent = (sent + static_cast<size_t>(n)) % call.size();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return;  // dropped
      } else {
        pollfd entry = {peer_.fd(), POLLOUT, 0};
        (void)::poll(&entry, 1, 10);
      }
    }
  }

  RawWirePeer peer_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(ServiceManagerHostileE2e, ServesAUsersNewConnectionWhileItsOthersKeepSending) {
  std::vector<std::unique_ptr<Streamer>> streamers;
  for (int i = 0; i < 5; ++i)
    streamers.push_back(std::make_unique<Streamer>(manager_.socketPath()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Each newcomer is of the same user as the streamers: it must not wait
  // behind them for as long as they keep sending.
  for (int attempt = 0; attempt < 3; ++attempt) {
    RawWirePeer newcomer(manager_.socketPath());
    ASSERT_TRUE(newcomer.connected());
    ASSERT_TRUE(newcomer.sendBytes(wireFrame(
        FrameKind::kHello, 1, [](auto& w) { w.u32(quorvel::wire::kClientProtocolVersion); })));
    WireFrame reply;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(newcomer.receive(&reply, std::chrono::milliseconds(1000)))
        << "attempt " << attempt << "\n"
        << manager_.log();
    // Passes are short: a newcomer that waits a tenth of a second waited for
    // the streamers' turns, not its own.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100))
        << "attempt " << attempt;
    EXPECT_EQ(reply.header.kind, FrameKind::kHelloReply);
  }
}

TEST(ServiceManagerHostileLimits, RefusesNewNamesBeyondTheDaemonWideCap) {
  PrivateServiceManager manager({"--max-names", "2"});
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer first(manager.socketPath());
  RawWirePeer second(manager.socketPath());
  EXPECT_EQ(first.registerName(u"one", 1), quorvel::kOk);
  EXPECT_EQ(second.registerName(u"two", 1), quorvel::kOk);
  EXPECT_EQ(second.registerName(u"three", 1), quorvel::kLimitReached);
  EXPECT_EQ(second.registerName(u"two", 2), quorvel::kOk);
  EXPECT_TRUE(waitUntil([&] {
    return contains(manager.log(), std::string(kWarning) + "refused \"three\" to " +
                                       pidAndUid(::getpid()) +
                                       ": daemon-wide name limit reached (2 names registered)\n");
  }));
  // The names of a closed connection make room again.
  first.close();
  EXPECT_TRUE(waitUntil([&] { return second.registerName(u"three", 1) == quorvel::kOk; }));
}

TEST_F(ServiceManagerHostileE2e, SummarisesAUsersNameChurnInAFewLogLines) {
  constexpr int kNames = 2000;
  std::vector<std::u16string> names;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "churn." + std::to_string(i);
    names.emplace_back(name.begin(), name.end());
  }
  {
    ForkedPeer churner(manager_.socketPath(), names, kNobodyUid);
    ASSERT_EQ(churner.statuses().size(), names.size());
    churner.exitNormally();
    ASSERT_TRUE(churner.reap());
  }
  const std::string uid = "uid " + std::to_string(kNobodyUid);
  // The first line of each burst is written in full, the rest are counted
  // in a summary a second later (two, when a slow build outlasts a second).
  EXPECT_TRUE(waitUntil([&] {
    const std::string log = manager_.log();
    return summarisedNames(log, uid, "registered") == kNames - 1 &&
           summarisedNames(log, uid, "unregistered") == kNames - 1;
  })) << manager_.log();
  const std::string log = manager_.log();
  EXPECT_TRUE(contains(log, "registered \"churn.0\" (")) << log;
  EXPECT_FALSE(contains(log, "registered \"churn.1\" (")) << log;
  EXPECT_LT(log.size(), 4096u) << log;
}

}  // namespace
}  // namespace tolvane::testing
