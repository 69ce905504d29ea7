// quorvel-service-manager in a process of its own, reached through raw
// sockets that speak frames byte for byte: the registry and its permission
// rule across users, what happens when services end or hang, hostile input,
// start-up and shutdown, caps, and many clients at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/utils/status.h"
#include "tests/e2e/forked_peer.h"
#include "tests/e2e/manager_log.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"
#include "wire/wire_format.h"

namespace tolvane::testing {
namespace {

using quorvel::wire::FrameKind;

// A service made of one raw connection and a thread that answers every
// kTransaction with kOk and the request parcel's bytes reversed.
class ReversingService {
 public:
  // The name is registered before the serving thread starts, and only on a connected peer. So
  // registered() is false, and no thread runs, whenever connecting or registering failed.
  ReversingService(const std::string& socketPath, const std::u16string& name) : peer_(socketPath) {
    registered_ = peer_.connected() && peer_.registerName(name, 42) == quorvel::kOk;
    if (registered_) thread_ = std::thread([this] { serve(); });
  }
  // The serve loop ends only when a receive or a send fails. Shutting the socket down in both
  // directions makes the blocked receive fail, so the join returns without waiting out the
  // sixty-second receive timeout.
  ~ReversingService() {
    ::shutdown(peer_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool registered() const { return registered_; }
  // Read from the test thread while the serving thread increments it, hence the atomic counter.
  int answered() const { return answered_.load(); }

 private:
  // Frames of any other kind, or shorter than the transaction's fixed fields, get no answer at
  // all. The reply reuses the transaction's serial so the daemon can match it to the waiting call.
  void serve() {
    WireFrame frame;
    while (peer_.receive(&frame, std::chrono::seconds(60))) {
      constexpr size_t kFixed = quorvel::wire::kTransactionFixedBytes;
      if (frame.header.kind != FrameKind::kTransaction || frame.payload.size() < kFixed) continue;
      // The range runs from the last payload byte back to the first byte after the fixed fields. A
      // payload of the fixed fields followed by 1, 2, 3 therefore yields the parcel 3, 2, 1.
      std::vector<uint8_t> parcel(frame.payload.rbegin(), frame.payload.rend() - kFixed);
      // Counted before the reply goes: its caller may look at the count as
      // soon as the reply reaches it.
      ++answered_;
      // A failed send ends the serving thread; later transactions are then left unanswered.
      if (!peer_.sendBytes(wireFrame(
              FrameKind::kTransactionReply, frame.header.serial,
              [&](auto& w) { w.i32(quorvel::kOk).bytes(parcel.data(), parcel.size()); }))) {
        return;
      }
    }
  }

  RawWirePeer peer_;
  bool registered_ = false;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Each test gets a daemon of its own, and SetUp stops the test with the daemon's log when it
// failed to start.
class ServiceManagerE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.started()) << manager_.log(); }

  // The level text is put directly before the line, and the log is polled with waitUntil because
  // the daemon may write the line after the reply that the test has already seen.
  bool logShows(const char* level, const std::string& line) {
    return waitUntil([&] { return contains(manager_.log(), level + line); });
  }

  PrivateServiceManager manager_;
};

// Names are registered on one connection and read back on another. This shows the registry is
// shared across connections rather than kept per connection.
TEST_F(ServiceManagerE2e, RegistersLooksUpAndListsNamesInCodeUnitOrder) {
  RawWirePeer service(manager_.socketPath());
  uint32_t timeout = 0;
  ASSERT_EQ(service.hello(&timeout), quorvel::kOk);
  // 25000 is the call timeout the daemon reports when it is started without --call-timeout-ms;
  // compare 200 below when that flag is given.
  EXPECT_EQ(timeout, 25000u);
  for (const std::u16string name : {u"gamma", u"Alpha", u"\x00e9t\x00e9", u"alpha"}) {
    EXPECT_EQ(service.registerName(name, name == u"gamma" ? 2 : 1), quorvel::kOk);
  }
  RawWirePeer caller(manager_.socketPath());
  const uint64_t alpha = caller.lookup(u"alpha");
  EXPECT_NE(alpha, 0u);
  EXPECT_EQ(caller.lookup(u"Alpha"), alpha);  // the same object: the same handle
  EXPECT_NE(caller.lookup(u"gamma"), alpha);
  int32_t status = 0;
  // An unknown name is not an error: the lookup succeeds with status kOk and returns handle 0.
  EXPECT_EQ(caller.lookup(u"delta", &status), 0u);
  EXPECT_EQ(status, quorvel::kOk);
  // The empty name, unlike an unknown one, is refused as a bad value.
  caller.lookup(u"", &status);
  EXPECT_EQ(status, quorvel::kBadValue);
  std::vector<std::u16string> names;
  ASSERT_TRUE(caller.listAll(&names));
  // The order is by UTF-16 code unit: 'A' (0x41) before 'a' (0x61) before 'g' (0x67) before é
  // (0xE9). So case and accents do not fold.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"alpha", u"gamma", u"\x00e9t\x00e9"}));
  EXPECT_TRUE(logShows(kInfo, "registered \"\\u00e9t\\u00e9\" (pid " + std::to_string(::getpid()) +
                                  ", uid " + std::to_string(::getuid()) + ")\n"));
}

TEST_F(ServiceManagerE2e, RefusesNamesThatAreNotReadableText) {
  RawWirePeer service(manager_.socketPath());
  uint32_t timeout = 0;
  ASSERT_EQ(service.hello(&timeout), quorvel::kOk);
  // One of each kind; the full rule is the name check's unit table.
  const std::u16string hostile[] = {u"a\x1b[2J", u"a\u202e", std::u16string{u'a', 0xD83D}};
  // The three names carry a terminal escape sequence, a bidirectional override and an unpaired
  // high surrogate; each must be refused.
  for (const std::u16string& name : hostile) {
    EXPECT_EQ(service.registerName(name, 1), quorvel::kBadValue);
  }
  std::vector<std::u16string> names;
  // An empty list shows that no refused name was stored.
  ASSERT_TRUE(service.listAll(&names));
  EXPECT_TRUE(names.empty());
}

TEST_F(ServiceManagerE2e, UnregistersTheNamesOfAServiceWhoseProcessEnds) {
  // The same checks run once for a peer that exits by itself and once for one killed with SIGKILL,
  // which gets no chance to close cleanly.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    ForkedPeer service(manager_.socketPath(), {u"first", u"second"});
    ASSERT_EQ(service.statuses(), (std::vector<int32_t>{quorvel::kOk, quorvel::kOk}));
    RawWirePeer caller(manager_.socketPath());
    const uint64_t handle = caller.lookup(u"first");
    ASSERT_NE(handle, 0u);
    const std::string pid = std::to_string(service.pid());
    if (killed) {
      service.kill(SIGKILL);
    } else {
      service.exitNormally();
    }
    ASSERT_TRUE(service.reap());
    // The daemon notices the closed connection on its own schedule, hence the polling. Once
    // "first" is gone, "second" is expected gone too, since both names leave together.
    EXPECT_TRUE(waitUntil([&] { return caller.lookup(u"first") == 0; }));
    EXPECT_EQ(caller.lookup(u"second"), 0u);
    // A handle obtained before the service ended now answers kDeadObject rather than 0 or a
    // timeout.
    EXPECT_EQ(caller.invoke(handle, 1, {}), quorvel::kDeadObject);
    EXPECT_TRUE(
        logShows(kInfo, "unregistered \"second\" (pid " + pid + ", uid 0): connection closed\n"));
  }
}

// Skipped unless run as root, since the forked peers switch to uids 65534 and 65533.
TEST_F(ServiceManagerE2e, LetsOnlyTheSameUserOrRootTakeOverALiveNameAndOnlyWhenAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
  // The peers of other users must reach the socket in the test's directory.
  ASSERT_EQ(::chmod(manager_.dir().path().c_str(), 0755), 0);
  // The holder runs as uid 65534 and owns both names for the rest of the test.
  ForkedPeer holder(manager_.socketPath(), {u"shared", u"kept"}, 65534);
  ASSERT_EQ(holder.statuses(), (std::vector<int32_t>{quorvel::kOk, quorvel::kOk}));

  // A different uid is refused the held name but still gets a free one. Statuses come back in the
  // order the names were given.
  ForkedPeer stranger(manager_.socketPath(), {u"shared", u"own"}, 65533);
  EXPECT_EQ(stranger.statuses(), (std::vector<int32_t>{quorvel::kPermissionDenied, quorvel::kOk}));
  // Even the holder's own uid is refused when it does not ask to replace.
  ForkedPeer sameUser(manager_.socketPath(), {u"shared"}, 65534);
  EXPECT_EQ(sameUser.statuses(), std::vector<int32_t>{quorvel::kPermissionDenied});
  // Root is refused too until it passes replacing=true. With it, root takes "kept" from uid 65534
  // and "own" from uid 65533.
  RawWirePeer root(manager_.socketPath());
  EXPECT_EQ(root.registerName(u"kept", 9), quorvel::kPermissionDenied);
  EXPECT_EQ(root.registerName(u"kept", 9, /*replacing=*/true), quorvel::kOk);
  EXPECT_EQ(root.registerName(u"own", 9, /*replacing=*/true), quorvel::kOk);

  // The refusal line names both the refused peer and the current holder, by pid and uid.
  EXPECT_TRUE(logShows(kWarning, "refused \"shared\" to pid " + std::to_string(stranger.pid()) +
                                     ", uid 65533: held by pid " + std::to_string(holder.pid()) +
                                     ", uid 65534\n"));
  EXPECT_TRUE(logShows(kInfo, "registered \"kept\" (pid " + std::to_string(::getpid()) +
                                  ", uid 0), replacing pid " + std::to_string(holder.pid()) +
                                  ", uid 65534\n"));
}

// A daemon of its own is started with a 200 ms call timeout, and hello reports that value.
TEST(ServiceManagerCalls, AnswersTimedOutForAServiceThatNeverRepliesAndDropsTheLateReply) {
  PrivateServiceManager manager({"--call-timeout-ms", "200"});
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer service(manager.socketPath());
  ASSERT_EQ(service.registerName(u"silent", 3), quorvel::kOk);
  RawWirePeer caller(manager.socketPath());
  uint32_t timeout = 0;
  ASSERT_EQ(caller.hello(&timeout), quorvel::kOk);
  EXPECT_EQ(timeout, 200u);
  const uint64_t handle = caller.lookup(u"silent");
  // The silent service never answers, so the call ends with kTimedOut after the 200 ms.
  EXPECT_EQ(caller.invoke(handle, 7, {1, 2}), quorvel::kTimedOut);
  WireFrame transaction;
  // The transaction still reached the service, which replies only now, after the caller was
  // already answered.
  ASSERT_TRUE(service.receive(&transaction));
  ASSERT_EQ(transaction.header.kind, FrameKind::kTransaction);
  ASSERT_TRUE(service.sendBytes(wireFrame(FrameKind::kTransactionReply, transaction.header.serial,
                                          [](auto& w) { w.i32(quorvel::kOk); })));
  // The next frame the caller sees answers its next request, not the late reply.
  EXPECT_EQ(caller.lookup(u"silent"), handle);
  // The service can still register after its late reply, so that reply did not get it dropped.
  EXPECT_EQ(service.registerName(u"still-fine", 3), quorvel::kOk);
}

// The closer thread is needed because invoke blocks until an answer arrives. Closing only after
// the transaction was received puts the hang-up in the middle of the call.
TEST_F(ServiceManagerE2e, AnswersDeadObjectWhenTheServiceClosesInTheMiddleOfACall) {
  RawWirePeer service(manager_.socketPath());
  ASSERT_EQ(service.registerName(u"fragile", 3), quorvel::kOk);
  RawWirePeer caller(manager_.socketPath());
  const uint64_t handle = caller.lookup(u"fragile");
  std::thread closer([&] {
    WireFrame transaction;
    if (service.receive(&transaction)) service.close();
  });
  EXPECT_EQ(caller.invoke(handle, 7, {}), quorvel::kDeadObject);
  closer.join();
  // The service's close also removed its name.
  EXPECT_EQ(caller.lookup(u"fragile"), 0u);
}

TEST_F(ServiceManagerE2e, PassesOnEveryReplyOfAServiceThatAnswersABurstAndLeavesAtOnce) {
  // More replies than several of the daemon's turns take: it has read them
  // all when it sees the hang-up, and every one must still reach its caller
  // instead of a "dead object".
  constexpr size_t kCallers = 4;
  // Four callers with 200 calls each give 800 calls in flight at once. sendInvoke returns each
  // call's serial, and 0 marks a failed send.
  constexpr size_t kCallsEach = 200;
  RawWirePeer service(manager_.socketPath());
  ASSERT_EQ(service.registerName(u"burst", 5), quorvel::kOk);
  std::vector<std::unique_ptr<RawWirePeer>> callers;
  std::vector<std::vector<uint32_t>> serials(kCallers);
  for (size_t i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<RawWirePeer>(manager_.socketPath()));
    const uint64_t handle = callers[i]->lookup(u"burst");
    ASSERT_NE(handle, 0u);
    for (size_t call = 0; call < kCallsEach; ++call) {
      serials[i].push_back(callers[i]->sendInvoke(handle, 1, {}));
      ASSERT_NE(serials[i].back(), 0u);
    }
  }
  // All 800 replies are gathered in one buffer so a single send can deliver them right before the
  // close.
  std::vector<uint8_t> replies;
  for (size_t call = 0; call < kCallers * kCallsEach; ++call) {
    WireFrame transaction;
    ASSERT_TRUE(service.receiveKind(FrameKind::kTransaction, &transaction));
    const std::vector<uint8_t> reply = wireFrame(
        FrameKind::kTransactionReply, transaction.header.serial, [](auto& w) { w.i32(0); });
    replies.insert(replies.end(), reply.begin(), reply.end());
  }
  // Stopped, the daemon finds the replies and the hang-up together.
  ASSERT_EQ(::kill(manager_.pid(), SIGSTOP), 0);
  // The daemon is stopped while the replies are sent and the socket is closed, so on resuming it
  // finds both at once.
  const bool sent = service.sendBytes(replies);
  service.close();
  ASSERT_EQ(::kill(manager_.pid(), SIGCONT), 0);
  // This is checked only after SIGCONT: an assertion that failed earlier would return with the
  // daemon still stopped.
  ASSERT_TRUE(sent);
  size_t answered = 0;
  for (size_t i = 0; i < kCallers; ++i) {
    // Each caller waits for its own serials. The count shows how many of the 800 came back kOk
    // rather than kDeadObject.
    for (const uint32_t serial : serials[i]) {
      answered += callers[i]->awaitInvokeReply(serial) == quorvel::kOk ? 1 : 0;
    }
  }
  EXPECT_EQ(answered, kCallers * kCallsEach);
}

TEST_F(ServiceManagerE2e, CarriesCallsAndTheirRepliesByteForByte) {
  ReversingService service(manager_.socketPath(), u"reverse");
  ASSERT_TRUE(service.registered());
  RawWirePeer caller(manager_.socketPath());
  const uint64_t handle = caller.lookup(u"reverse");
  std::vector<uint8_t> reply;
  EXPECT_EQ(caller.invoke(handle, 1, {1, 2, 3}, &reply), quorvel::kOk);
  // ReversingService returns the parcel reversed, so 1, 2, 3 comes back as 3, 2, 1.
  EXPECT_EQ(reply, (std::vector<uint8_t>{3, 2, 1}));
  // A parcel of the largest allowed size, every byte 0x5a, reads the same reversed. It must come
  // back whole.
  const std::vector<uint8_t> big(quorvel::kMaxParcelBytes, 0x5a);
  EXPECT_EQ(caller.invoke(handle, 1, big, &reply), quorvel::kOk);
  EXPECT_EQ(reply, big);
  // A handle the daemon never gave out answers kDeadObject, the same as a dead service's handle.
  EXPECT_EQ(caller.invoke(handle + 1000, 1, {}), quorvel::kDeadObject);
}

// One case of bad input: the bytes sent after hello, how the daemon should answer, and the text
// expected after "dropped pid …, uid …: " in the log.
struct HostileInput {
  const char* what;
  std::vector<uint8_t> bytes;
  bool hangUpAfter;  // the peer leaves before the daemon answers
  int32_t goodbye;   // the status of the kGoodbye the daemon sends, if any
  const char* logged;
};

// Starts from a hello frame with no payload and overwrites its header fields. Bytes 0 to 3 take
// the size in little-endian order, and bytes 4 and 6 take only the low bytes of kind and reserved.
// For example, 64u << 20 is written as 00 00 00 04.
std::vector<uint8_t> header(uint32_t size, uint16_t kind, uint16_t reserved) {
  std::vector<uint8_t> bytes = wireFrame(FrameKind::kHello, 1);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
  bytes[4] = static_cast<uint8_t>(kind);
  bytes[6] = static_cast<uint8_t>(reserved);
  return bytes;
}

// The bystander's call after each case shows that dropping one peer leaves the registry and other
// peers working.
TEST_F(ServiceManagerE2e, DropsAPeerSendingHostileInputWhileOthersKeepWorking) {
  ReversingService service(manager_.socketPath(), u"reverse");
  ASSERT_TRUE(service.registered());
  RawWirePeer bystander(manager_.socketPath());
  const uint64_t handle = bystander.lookup(u"reverse");
  const std::vector<uint8_t> lookup =
      wireFrame(FrameKind::kLookup, 1, [](auto& w) { w.string(u"reverse"); });
  // The first case is written out in full: size 4, kind bytes ad de, reserved 0, serial 1, then a
  // four-byte payload.
  const HostileInput inputs[] = {
      {"unknown frame kind",
       {4, 0, 0, 0, 0xad, 0xde, 0, 0, 1, 0, 0, 0, 0xbe, 0xef, 0, 0},
       false,
       quorvel::kMalformedMessage,
       "malformed frame header"},
      {"reserved field set", header(0, 3, 7), false, quorvel::kMalformedMessage,
       "malformed frame header"},
      {"oversized frame", header(64u << 20, 9, 0), false, quorvel::kMessageTooLarge,
       "frame larger than the limit"},
      {"malformed lookup", wireFrame(FrameKind::kLookup, 1, [](auto& w) { w.u32(9); }), false,
       quorvel::kMalformedMessage, "malformed lookup"},
      {"half a frame", std::vector<uint8_t>(lookup.begin(), lookup.begin() + 15), true, 0,
       "disconnected in the middle of a frame"},
  };
  for (const HostileInput& input : inputs) {
    SCOPED_TRACE(input.what);
    // A fresh connection is used per case because each case is expected to end it.
    RawWirePeer hostile(manager_.socketPath());
    ASSERT_EQ(hostile.hello(), quorvel::kOk);
    ASSERT_TRUE(hostile.sendBytes(input.bytes));
    // The half-frame peer hangs up itself, so no goodbye is read; its goodbye field is 0 and goes
    // unused.
    if (input.hangUpAfter) {
      hostile.close();
    } else {
      WireFrame goodbye;
      ASSERT_TRUE(hostile.receive(&goodbye));
      EXPECT_EQ(goodbye.header.kind, FrameKind::kGoodbye);
      // The goodbye payload is the status as a little-endian 32-bit value. Only its low two bytes
      // vary here, and the upper two are 0xff.
      EXPECT_EQ(goodbye.payload,
                (std::vector<uint8_t>{static_cast<uint8_t>(input.goodbye),
                                      static_cast<uint8_t>(input.goodbye >> 8), 0xff, 0xff}));
      EXPECT_TRUE(hostile.closedByPeer());
    }
    EXPECT_TRUE(logShows(kWarning, std::string("dropped pid ") + std::to_string(::getpid()) +
                                       ", uid " + std::to_string(::getuid()) + ": " + input.logged +
                                       "\n"));
    // The reversing service turns 4, 5 into 5, 4.
    std::vector<uint8_t> reply;
    EXPECT_EQ(bystander.invoke(handle, 1, {4, 5}, &reply), quorvel::kOk);
    EXPECT_EQ(reply, (std::vector<uint8_t>{5, 4}));
  }
}

TEST_F(ServiceManagerE2e, DropsAPeerThatSendsRequestsButNeverReadsTheReplies) {
  RawWirePeer flooder(manager_.socketPath());
  ASSERT_TRUE(flooder.greet());
  std::vector<uint8_t> burst;
  // Each burst holds 4096 list requests, and the flooder never reads any of their replies.
  for (int i = 0; i < 4096; ++i) {
    const auto frame = wireFrame(FrameKind::kList, 1, [](auto& w) { w.string(u""); });
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  RawWirePeer service(manager_.socketPath());
  // Long names make each list reply large, so the flooder's queue fills fast.
  for (int i = 0; i < 64; ++i) {
    // u'0' + i gives each of the 64 names a distinct last code unit after 250 a's.
    ASSERT_EQ(service.registerName(std::u16string(250, u'a') + std::u16string(1, u'0' + i), 1),
              quorvel::kOk);
  }
  // Sending stops mattering once the daemon has dropped the flooder.
  for (int round = 0; round < 200 && flooder.sendBytes(burst); ++round) {
    // The loop stops at the first drop line, at a failed send, or after 200 rounds.
    if (contains(manager_.log(), "it stopped reading")) break;
  }
  EXPECT_TRUE(logShows(kWarning, "dropped pid " + std::to_string(::getpid()) + ", uid " +
                                     std::to_string(::getuid()) + ": it stopped reading ("));
  // The dropped flooder took none of the other connection's 64 names with it.
  std::vector<std::u16string> names;
  EXPECT_TRUE(service.listAll(&names));
  EXPECT_EQ(names.size(), 64u);
}

// 64 clients with 20 calls each give 1280 calls. Each client thread has its own connection and
// returns early at its first failure, which leaves good short.
TEST_F(ServiceManagerE2e, ServesManyClientsAtOnce) {
  ReversingService service(manager_.socketPath(), u"reverse");
  ASSERT_TRUE(service.registered());
  constexpr int kClients = 64;
  constexpr int kCallsEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      RawWirePeer peer(manager_.socketPath());
      if (peer.hello() != quorvel::kOk) return;
      for (int call = 0; call < kCallsEach; ++call) {
        const uint64_t handle = peer.lookup(u"reverse");
        // Not a parcel the daemon reads items of: no byte is an item's tag.
        const std::vector<uint8_t> request = {static_cast<uint8_t>(0x80 + client),
                                              static_cast<uint8_t>(call), 0xee};
        std::vector<uint8_t> reply;
        // Every reply must be the request reversed. Bytes from 0x80 + client keep each client's
        // request distinct, from 0x80 to 0xBF.
        if (handle == 0 || peer.invoke(handle, 1, request, &reply) != quorvel::kOk ||
            reply != std::vector<uint8_t>(request.rbegin(), request.rend())) {
          return;
        }
        ++good;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(good.load(), kClients * kCallsEach);
  // Equal counts on both sides show each call reached the service exactly once.
  EXPECT_EQ(service.answered(), kClients * kCallsEach);
}

// With a cap of 2, the third peer is answered with a goodbye without sending anything. first is
// held by pointer so it can be closed partway through the test.
TEST(ServiceManagerLimits, RefusesAConnectionBeyondTheCapWithAGoodbye) {
  PrivateServiceManager manager({"--max-connections", "2"});
  ASSERT_TRUE(manager.started()) << manager.log();
  auto first = std::make_unique<RawWirePeer>(manager.socketPath());
  RawWirePeer second(manager.socketPath());
  ASSERT_EQ(first->hello(), quorvel::kOk);
  ASSERT_EQ(second.hello(), quorvel::kOk);
  RawWirePeer third(manager.socketPath());
  WireFrame goodbye;
  ASSERT_TRUE(third.receive(&goodbye));
  EXPECT_EQ(goodbye.header.kind, FrameKind::kGoodbye);
  EXPECT_EQ(goodbye.payload, (std::vector<uint8_t>{0xa9, 0xff, 0xff, 0xff}));  // kLimitReached
  EXPECT_TRUE(third.closedByPeer());
  // The refusal is logged with the peer's pid and uid and the configured cap.
  EXPECT_TRUE(waitUntil([&] {
    return contains(manager.log(), std::string(kWarning) + "refused a connection from pid " +
                                       std::to_string(::getpid()) + ", uid " +
                                       std::to_string(::getuid()) +
                                       ": limit of 2 connections reached\n");
  }));
  // A freed place is taken by the next peer.
  first.reset();
  // The freed place is polled for, since the daemon learns of first's close on its own schedule.
  // Each attempt uses a fresh peer.
  EXPECT_TRUE(waitUntil([&] { return RawWirePeer(manager.socketPath()).hello() == quorvel::kOk; }));
}

// The cap of 2 counts names per connection.
TEST(ServiceManagerLimits, RefusesARegistrationBeyondTheNameCap) {
  PrivateServiceManager manager({"--max-names-per-connection", "2"});
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer service(manager.socketPath());
  EXPECT_EQ(service.registerName(u"one", 1), quorvel::kOk);
  EXPECT_EQ(service.registerName(u"two", 1), quorvel::kOk);
  EXPECT_EQ(service.registerName(u"three", 1), quorvel::kLimitReached);
  // Registering a name the connection already holds, even for another object, is not a new name
  // and passes the cap.
  EXPECT_EQ(service.registerName(u"two", 2), quorvel::kOk);
  RawWirePeer other(manager.socketPath());
  // A second connection has its own count, so it can take the name the first was refused.
  EXPECT_EQ(other.registerName(u"three", 1), quorvel::kOk);
  EXPECT_TRUE(waitUntil([&] {
    return contains(manager.log(), std::string(kWarning) + "refused \"three\" to pid " +
                                       std::to_string(::getpid()) + ", uid " +
                                       std::to_string(::getuid()) +
                                       ": name limit reached (2 names on its connection)\n");
  }));
}

}  // namespace
}  // namespace tolvane::testing
