/*
 * Tests ServiceHost against a FakeManager whose scripts play the manager's end of each connection,
 * one script per connection in turn when given a list. Helpers read the host's kRegister frames,
 * answer them by serial, send kTransaction frames, and turn each kTransactionReply into a "status
 * dump" string for comparison. The tests cover failed connects, calls queued during a pending
 * registration and the bounds on their number and descriptors, and driving the host from a
 * program's own event loop. They also cover stop() from a thread or a signal handler, and
 * reconnecting with names retried, regained, lost or given up. HostEvents records the callbacks in
 * order, and ServeBound turns a serve() that never returns into a failed test.
 */
#include "quorvel/service/service_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "quorvel/ipc/ibinder.h"
#include "testing/fake_manager.h"
#include "wire/name_frames.h"

namespace quorvel {
namespace {

using testing::FakeManager;
using testing::FakePeer;
using testing::makeFrame;
using wire::FrameKind;

// Answers every call with "s16 NAME" so a test sees which object ran.
class NamedObject : public ServiceObject {
 public:
  // name_ keeps the pointer, not a copy; every caller passes a string literal, which outlives the
  // object.
  explicit NamedObject(const char* name)
      : ServiceObject(String16("quorvel.test.INamed")), name_(name) {}
  // The code, data and flags are ignored. The reply alone tells a test which object ran:
  // receiveAnswer shows "first" as 0 Parcel(s16 "first").
  StatusCode handleInvoke(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    return reply->writeString16(String16(name_));
  }

 private:
  const char* name_;
};

// What the fake read from one kRegister frame. The serial is kept because the host accepts only a
// kRegisterReply that carries the serial of the registration it is waiting on.
struct Registration {
  uint64_t objectId = 0;
  std::u16string name;
  uint32_t serial = 0;
};

// The payload must be exactly a u64 object id followed by a name. False when no kRegister came or
// it was malformed, so scripts return instead of answering something they did not read.
bool receiveRegistration(FakePeer& peer, Registration* registration) {
  Frame frame;
  if (!peer.expect(FrameKind::kRegister, &frame)) return false;
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  const bool ok = reader.u64(&registration->objectId) &&
                  reader.string(&registration->name, wire::kMaxNameUnits) && reader.atEnd();
  EXPECT_TRUE(ok);
  registration->serial = frame.header.serial;
  return ok;
}

// Reuses the registration's serial; awaitRegisterReply ignores a kRegisterReply under any other
// serial.
void answerRegistration(FakePeer& peer, const Registration& registration, StatusCode status) {
  peer.send(makeFrame(FrameKind::kRegisterReply, registration.serial,
                      [&](wire::FrameWriter& w) { w.i32(status); }));
}

// Calls objectId with code and an empty parcel. The caller picks the serial, and the host echoes
// it in its kTransactionReply.
void sendTransaction(FakePeer& peer, uint32_t serial, uint64_t objectId, uint32_t code) {
  peer.send(makeFrame(FrameKind::kTransaction, serial, [&](wire::FrameWriter& w) {
    wire::writeTransactionFields(w, {objectId, code, 0, {0, 0, 1}}, wire::kProtocolVersion);
    w.parcel(Parcel());
  }));
}

// The status and reply dump of the kTransactionReply the host sent.
std::string receiveAnswer(FakePeer& peer, uint32_t expectedSerial) {
  Frame frame;
  // "(none)" can never equal a real dump, because every dump begins with its status number.
  if (!peer.expect(FrameKind::kTransactionReply, &frame)) return "(none)";
  EXPECT_EQ(frame.header.serial, expectedSerial);
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = 0;
  Parcel reply;
  EXPECT_TRUE(reader.i32(&status) && reader.parcel(&reply));
  // For example, status 0 and a reply holding the string "first" give 0 Parcel(s16 "first").
  return std::to_string(status) + " " + reply.toString();
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted on every call, so
// two counts taken this way can be compared.
size_t openDescriptorCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The path lies in a directory that does not exist. openManagerChannel fails, connect returns its
// status unchanged, and host is never set.
TEST(ServiceHost, ConnectReportsADeadObjectWhenNoManagerAnswers) {
  std::unique_ptr<ServiceHost> host;
  EXPECT_EQ(ServiceHost::connect("/tmp/quorvel-no-such-directory/manager.sock", &host),
            kDeadObject);
  EXPECT_EQ(host, nullptr);
}

TEST(ServiceHost, ConnectPassesOnTheManagersRefusal) {
  struct Case {
    const char* what;
    FakeManager::Script script;
    StatusCode expected;
  };
  // The first case sends a goodbye where the greeting would be; the second greets with a refusal.
  // Either way connect returns before it attaches anything.
  const Case cases[] = {
      {"goodbye at the connection limit",
       [](FakePeer& peer) {
         Frame hello;
         peer.expect(FrameKind::kHello, &hello);
         peer.send(
             makeFrame(FrameKind::kGoodbye, 0, [](wire::FrameWriter& w) { w.i32(kLimitReached); }));
       },
       kLimitReached},
      {"greeting refused", [](FakePeer& peer) { peer.greet(kPermissionDenied); },
       kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own manager, so one script's end cannot leak into the next case.
    FakeManager manager(c.script);
    std::unique_ptr<ServiceHost> host;
    EXPECT_EQ(ServiceHost::connect(manager.path().c_str(), &host), c.expected);
    EXPECT_EQ(host, nullptr);
  }
}

TEST(ServiceHost, GivesEachObjectOneIdWhateverNamesItHasAndPassesOnTheManagersAnswer) {
  std::vector<Registration> seen;
  FakeManager manager([&](FakePeer& peer) {
    peer.greet();
    // A service must hear of names taken over (kNameLost): the newest version.
    EXPECT_EQ(peer.greetedVersion(), wire::kProtocolVersion);
    // The answers are taken in order: a and b are granted, c is refused. Only three registrations
    // ever reach the fake, because the empty name and the null object are rejected by the host
    // before anything is sent.
    for (StatusCode answer : {kOk, kOk, kPermissionDenied}) {
      Registration registration;
      if (!receiveRegistration(peer, &registration)) return;
      seen.push_back(registration);
      answerRegistration(peer, registration, answer);
    }
  });
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  const auto first = makeStrong<NamedObject>("first");
  const auto second = makeStrong<NamedObject>("second");
  EXPECT_EQ(host->registerService(String16("a"), first), kOk);
  EXPECT_EQ(host->registerService(String16("b"), second), kOk);
  EXPECT_EQ(host->registerService(String16("c"), first), kPermissionDenied);
  EXPECT_EQ(host->registerService(String16(""), first), kBadValue);
  EXPECT_EQ(host->registerService(String16("d"), nullptr), kBadValue);
  manager.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, u"a");
  EXPECT_EQ(seen[1].name, u"b");
  EXPECT_EQ(seen[2].name, u"c");
  EXPECT_NE(seen[0].objectId, 0u);
  EXPECT_NE(seen[0].objectId, seen[1].objectId);
  // c reuses the object behind a, so it gets a's id from localObjectId. The refusal of c does not
  // unregister that object, because forgetObjectUnlessNamed finds that a still names it.
  EXPECT_EQ(seen[0].objectId, seen[2].objectId);
}

TEST(ServiceHost, AnswersTransactionsThatArrivedWhileARegistrationWasPending) {
  std::vector<std::string> answers;
  FakeManager manager([&](FakePeer& peer) {
    peer.greet();
    Registration first;
    Registration second;
    if (!receiveRegistration(peer, &first)) return;
    answerRegistration(peer, first, kOk);
    if (!receiveRegistration(peer, &second)) return;
    // Calls 50 and 51 arrive while the host waits for b's reply. awaitRegisterReply queues them,
    // and serve() answers the queue before it reads call 52 from the socket, so the answers come
    // in serial order.
    sendTransaction(peer, 50, first.objectId, 1);
    sendTransaction(peer, 51, first.objectId, 2);
    answerRegistration(peer, second, kOk);
    sendTransaction(peer, 52, second.objectId, 3);
    for (uint32_t serial : {50u, 51u, 52u}) answers.push_back(receiveAnswer(peer, serial));
  });
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  ASSERT_EQ(host->registerService(String16("b"), makeStrong<NamedObject>("second")), kOk);
  EXPECT_EQ(host->serve(), kDeadObject);  // the fake closes once it has its answers
  manager.join();
  EXPECT_EQ(answers, (std::vector<std::string>{"0 Parcel(s16 \"first\")", "0 Parcel(s16 \"first\")",
                                               "0 Parcel(s16 \"second\")"}));
}

// Each call waiting during a registration costs the host far more than the
// bytes of an empty one: their number is bounded as well.
TEST(ServiceHost, QueuesOnlyABoundedNumberOfCallsDuringARegistration) {
  // kKept equals the host's kMaxQueuedCalls. Empty calls reach neither the byte bound nor the
  // descriptor bound, so only the count refuses the last three: serials 1074 to 1076.
  constexpr uint32_t kFirstSerial = 50;
  constexpr uint32_t kKept = 1024;
  constexpr uint32_t kCalls = kKept + 3;
  std::vector<std::string> refusals;
  size_t answered = 0;
  FakeManager manager([&](FakePeer& peer) {
    peer.greet();
    Registration registration;
    if (!receiveRegistration(peer, &registration)) return;
    for (uint32_t serial = kFirstSerial; serial < kFirstSerial + kCalls; ++serial) {
      sendTransaction(peer, serial, registration.objectId, 1);
    }
    // The refusals arrive before the registration is answered, because queueOrRefuse sends each
    // one the moment a call does not fit.
    for (uint32_t serial = kFirstSerial + kKept; serial < kFirstSerial + kCalls; ++serial) {
      refusals.push_back(receiveAnswer(peer, serial));
    }
    answerRegistration(peer, registration, kOk);
    for (uint32_t serial = kFirstSerial; serial < kFirstSerial + kKept; ++serial) {
      if (receiveAnswer(peer, serial) != "0 Parcel(s16 \"first\")") return;
      ++answered;
    }
  });
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  EXPECT_EQ(host->serve(), kDeadObject);  // the fake closes once it has its answers
  manager.join();
  // Each refusal is kLimitReached with an empty reply parcel.
  EXPECT_EQ(refusals,
            std::vector<std::string>(kCalls - kKept, std::to_string(kLimitReached) + " Parcel()"));
  EXPECT_EQ(answered, kKept);
}

// Calls that arrive during a registration wait holding their descriptors:
// a manager must not be able to make the host hold any number of them. The
// calls past the bound are refused at once and their descriptors closed;
// those kept are answered once the registration is.
TEST(ServiceHost, QueuesOnlyABoundedNumberOfDescriptorsDuringARegistration) {
  constexpr uint32_t kFirstSerial = 50;
  constexpr uint32_t kCalls = 8;
  // Each call brings kMaxDescriptorsPerFrame descriptors and the host's bound is four times that,
  // so calls 1 to 4 fill it exactly and each of calls 5 to 8 would pass it.
  constexpr uint32_t kKept = 4;  // 256 descriptors
  int pipeEnds[2] = {-1, -1};
  // The same read end fills every descriptor slot. writeEnd only has to stay open for the length
  // of the test.
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const UniqueFd readEnd(pipeEnds[0]);
  const UniqueFd writeEnd(pipeEnds[1]);
  std::vector<std::string> refusals;
  std::vector<std::string> answers;
  FakeManager manager([&](FakePeer& peer) {
    peer.greetAdvertising(0, wire::kFeatureObjects | wire::kFeatureDescriptors);
    Registration registration;
    if (!receiveRegistration(peer, &registration)) return;
    Parcel request;
    // The parcel lists as many descriptors as the frame carries, one entry per slot.
    for (size_t i = 0; i < wire::kMaxDescriptorsPerFrame; ++i) {
      ASSERT_EQ(request.writeFileDescriptor(readEnd.get()), kOk);
    }
    const std::vector<int> descriptors(wire::kMaxDescriptorsPerFrame, readEnd.get());
    for (uint32_t serial = kFirstSerial; serial < kFirstSerial + kCalls; ++serial) {
      peer.sendWithDescriptors(makeFrame(FrameKind::kTransaction, serial,
                                         [&](wire::FrameWriter& w) {
                                           // The frame announces its descriptor count ahead of the
                                           // transaction fields.
                                           w.descriptorCount(descriptors.size());
                                           wire::writeTransactionFields(
                                               w, {registration.objectId, 1, 0, {0, 0, 1}},
                                               wire::kProtocolVersion);
                                           w.parcel(request);
                                         }),
                               descriptors);
    }
    // Refused while the registration is still waiting for its answer.
    for (uint32_t serial = kFirstSerial + kKept; serial < kFirstSerial + kCalls; ++serial) {
      refusals.push_back(receiveAnswer(peer, serial));
      // Gives up at the first missing refusal rather than waiting once for each remaining one.
      if (refusals.back() == "(none)") return;
    }
    answerRegistration(peer, registration, kOk);
    for (uint32_t serial = kFirstSerial; serial < kFirstSerial + kKept; ++serial) {
      answers.push_back(receiveAnswer(peer, serial));
    }
  });
  // Counted before connect. After host.reset() the count must not be higher, so every descriptor
  // the host received, refused or answered, was closed.
  const size_t openBefore = openDescriptorCount();
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  EXPECT_EQ(host->serve(), kDeadObject);  // the fake closes once it has its answers
  manager.join();
  // The host is destroyed before the second count so that its socket and wake pipe are not
  // counted.
  host.reset();
  const std::string refused = std::to_string(kLimitReached) + " Parcel()";
  EXPECT_EQ(refusals, std::vector<std::string>(kCalls - kKept, refused));
  EXPECT_EQ(answers, std::vector<std::string>(kKept, "0 Parcel(s16 \"first\")"));
  EXPECT_LE(openDescriptorCount(), openBefore);
}

TEST(ServiceHost, AnEventLoopOfTheProgramsOwnCanDriveTheHost) {
  std::vector<std::string> answers;
  std::promise<void> firstCallDone;
  // The shared future lets the script hold call 51 until handleEvents() has answered call 50, so
  // call 51 comes only through the socket.
  FakeManager manager([&, calls = firstCallDone.get_future().share()](FakePeer& peer) {
    peer.greet();
    Registration registration;
    if (!receiveRegistration(peer, &registration)) return;
    // One call comes while the host waits for its registration's answer.
    sendTransaction(peer, 50, registration.objectId, 1);
    answerRegistration(peer, registration, kOk);
    // A host that never gets that far ends the script instead of blocking it.
    if (calls.wait_for(testing::kFakeWaitLimit) != std::future_status::ready) return;
    sendTransaction(peer, 51, registration.objectId, 2);
    for (uint32_t serial : {50u, 51u}) answers.push_back(receiveAnswer(peer, serial));
  });
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  // The call read ahead during the registration is answered at once, and the
  // call returns without waiting for more.
  EXPECT_EQ(host->handleEvents(), kOk);
  firstCallDone.set_value();
  StatusCode status = kOk;
  // Each round waits at most 2 s for the event descriptor to become readable and then handles what
  // is there. The loop ends on the first status that is not kOk; the fake's close yields
  // kDeadObject.
  for (int round = 0; round < 100 && status == kOk; ++round) {
    pollfd entry = {host->eventDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1) << "the descriptor never became readable";
    status = host->handleEvents();
  }
  // The fake closes once it has its answers.
  EXPECT_EQ(status, kDeadObject);
  // -1 once the connection is dropped, so a program's loop must not poll the old descriptor.
  EXPECT_EQ(host->eventDescriptor(), -1);
  manager.join();
  EXPECT_EQ(answers,
            (std::vector<std::string>{"0 Parcel(s16 \"first\")", "0 Parcel(s16 \"first\")"}));
}

TEST(ServiceHost, ServeReturnsDeadObjectWhenTheManagerSaysGoodbye) {
  FakeManager manager([](FakePeer& peer) {
    peer.greet();
    // An unsolicited goodbye: handleIncoming maps kGoodbye to kDeadObject, and the host drops the
    // connection.
    peer.send(
        makeFrame(FrameKind::kGoodbye, 0, [](wire::FrameWriter& w) { w.i32(kLimitReached); }));
    Frame ignored;
    peer.receive(&ignored);  // hold the connection open until the host lets go
  });
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  EXPECT_EQ(host->serve(), kDeadObject);
  // With no connection left, registering fails before any frame is built.
  EXPECT_EQ(host->registerService(String16("late"), makeStrong<NamedObject>("late")), kDeadObject);
  host.reset();
}

TEST(ServiceHost, StopMakesServeReturnOkEvenWhenCalledBeforeIt) {
  FakeManager manager([](FakePeer& peer) {
    peer.greet();
    Frame ignored;
    peer.receive(&ignored);  // returns when the host closes its end
  });
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  // Two stops leave two bytes in the wake pipe. serve() ends at its first read with kOk, and
  // drainWake empties the pipe so a later serve() does not stop at once.
  host->stop();
  host->stop();
  EXPECT_EQ(host->serve(), kOk);
  host.reset();
}

// Receives one registration of name and answers it with status.
uint64_t expectRegistration(FakePeer& peer, const std::u16string& name, StatusCode status) {
  // Returns 0 when no registration came, an id the host never uses, so tests that compare ids fail
  // as well.
  Registration registration;
  if (!receiveRegistration(peer, &registration)) return 0;
  EXPECT_EQ(registration.name, name);
  answerRegistration(peer, registration, status);
  return registration.objectId;
}

// Stops host if serve() has not returned within a bound, so a host that keeps
// reconnecting fails its test instead of hanging it.
class ServeBound {
 public:
  // The watchdog waits up to twice kFakeWaitLimit for the destructor to signal. If the wait runs
  // out, it calls stop(), and serve() returns and the test fails instead of hanging.
  explicit ServeBound(ServiceHost& host)
      : watchdog_([this, &host, ended = ended_.get_future()] {
          if (ended.wait_for(2 * testing::kFakeWaitLimit) == std::future_status::timeout) {
            host.stop();
          }
        }) {}
  // set_value must come before join, or the watchdog would wait out its full bound every time.
  ~ServeBound() {
    ended_.set_value();
    watchdog_.join();
  }

 private:
  // Declared before watchdog_, so the promise exists before the thread's lambda takes its future.
  std::promise<void> ended_;
  std::thread watchdog_;
};

// The host a SIGUSR1 handler stops, for the test below.
std::atomic<ServiceHost*> hostToStop = nullptr;

TEST(ServiceHost, StopEndsServeSoonAfterACallFromAnotherThreadOrASignalHandler) {
  // Right after a call the host waits for the next in the read itself: stop()
  // must still end that wait, whether a signal interrupts it or not.
  struct sigaction stopping {};
  // A signal handler cannot capture state, so it finds the host through the atomic global.
  stopping.sa_handler = [](int) { hostToStop.load()->stop(); };
  // With SA_RESTART the interrupted read is restarted, so only the wake descriptor, not EINTR, can
  // end the host's wait.
  stopping.sa_flags = SA_RESTART;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &stopping, &before), 0);
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "from a signal handler" : "from another thread");
    std::promise<void> answered;
    FakeManager manager([&](FakePeer& peer) {
      peer.greet();
      const uint64_t id = expectRegistration(peer, u"a", kOk);
      sendTransaction(peer, 40, id, 1);
      EXPECT_EQ(receiveAnswer(peer, 40), "0 Parcel(s16 \"first\")");
      answered.set_value();
      Frame ignored;
      peer.receive(&ignored);  // returns when the host closes its end
    });
    std::unique_ptr<ServiceHost> host;
    ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
    ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
    hostToStop = host.get();
    // This thread runs serve(), so the signal lands in the thread that is blocked in the read.
    const pthread_t server = ::pthread_self();
    std::chrono::steady_clock::time_point stoppedAt;
    // Waits for the answer to call 40, so stop() arrives while serve() waits in the read that
    // follows a call.
    std::thread stopper([&, ready = answered.get_future()] {
      ASSERT_EQ(ready.wait_for(testing::kFakeWaitLimit), std::future_status::ready);
      stoppedAt = std::chrono::steady_clock::now();
      if (bySignal) {
        ::pthread_kill(server, SIGUSR1);
      } else {
        host->stop();
      }
    });
    StatusCode served = kDeadObject;
    {
      ServeBound bound(*host);
      served = host->serve();
    }
    const auto returnedAt = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_EQ(served, kOk);
    // 500 ms is far longer than kReadWaitAfterCall and far shorter than an unended wait.
    EXPECT_LT(returnedAt - stoppedAt, std::chrono::milliseconds(500));
    host.reset();
    manager.join();
  }
  hostToStop = nullptr;
  // Restores the previous SIGUSR1 handling for the tests that follow.
  ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);
}

// What a host that reconnects told its program, in order.
struct HostEvents {
  static std::string text(const String16& name) {
    // Each UTF-16 unit is narrowed to a char.
    return std::string(name.units().begin(), name.units().end());  // ASCII names only
  }
  std::vector<std::string> seen;
  // Sets kReconnect and records every callback. A status is written as its number; these tests
  // show kPermissionDenied as -1.
  ServiceHostOptions options() {
    ServiceHostOptions options;
    options.onManagerLoss = OnManagerLoss::kReconnect;
    options.managerLost = [this] { seen.push_back("lost"); };
    options.managerBack = [this] { seen.push_back("back"); };
    options.nameLost = [this](const String16& name, StatusCode status) {
      seen.push_back("name " + text(name) + " " + std::to_string(status));
    };
    options.nameRetrying = [this](const String16& name, StatusCode status) {
      seen.push_back("retrying " + text(name) + " " + std::to_string(status));
    };
    options.nameRegained = [this](const String16& name) {
      seen.push_back("regained " + text(name));
    };
    return options;
  }
};

// Connects a reconnecting host to managers living the scripts in turn,
// registers objects "first" and "second" as "a" and "b", and serves until a
// script stops it through `serving`; the host's events, in order.
std::vector<std::string> serveAAndBThrough(const std::vector<FakeManager::Script>& lives,
                                           std::atomic<ServiceHost*>& serving) {
  FakeManager manager(lives);
  HostEvents events;
  std::unique_ptr<ServiceHost> host;
  EXPECT_EQ(ServiceHost::connect(manager.path().c_str(), events.options(), &host), kOk);
  if (!host) return {};
  EXPECT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  EXPECT_EQ(host->registerService(String16("b"), makeStrong<NamedObject>("second")), kOk);
  // Published only after both registrations, because the scripts read it only while serve() runs.
  serving = host.get();
  {
    ServeBound bound(*host);
    EXPECT_EQ(host->serve(), kOk);
  }
  host.reset();
  manager.join();
  return events.seen;
}

TEST(ServiceHost, ReconnectsAndKeepsTryingANameRefusedMeanwhileWithGrowingPauses) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  std::atomic<ServiceHost*> serving = nullptr;
  uint64_t firstId = 0;
  std::string answered;
  std::vector<steady_clock::time_point> triesOfB;
  const auto refuseB = [&](FakePeer& peer, StatusCode status) {
    expectRegistration(peer, u"b", status);
    triesOfB.push_back(steady_clock::now());
  };
  // When a script returns, its connection ends, and the host reconnects to the next one.
  const std::vector<FakeManager::Script> lives = {
      [&](FakePeer& peer) {
        peer.greet();
        firstId = expectRegistration(peer, u"a", kOk);
        expectRegistration(peer, u"b", kOk);
      },
      [&](FakePeer& peer) {
        peer.greet();
        EXPECT_EQ(expectRegistration(peer, u"a", kOk), firstId);
        // The refusal can lift, so b is kept as waiting. That gives "retrying b -1", and the
        // manager's return is reported only after the names were registered again.
        refuseB(peer, kPermissionDenied);
        sendTransaction(peer, 70, firstId, 1);
        // A call to a is answered while b waits for its retry.
        answered = receiveAnswer(peer, 70);
        // Still refused but already waiting, so nothing is reported. The next try comes after
        // twice the first pause, and the kOk of the fourth try gives "regained b".
        refuseB(peer, kLimitReached);
        refuseB(peer, kPermissionDenied);
        refuseB(peer, kOk);
      },
      [&](FakePeer& peer) {
        peer.greet();
        expectRegistration(peer, u"a", kOk);
        expectRegistration(peer, u"b", kPermissionDenied);
        // b is waiting, so the host would try again. The stop must end serve() before that retry
        // is sent.
        serving.load()->stop();  // while b waits for its next try
        Frame frame;
        EXPECT_FALSE(peer.receive(&frame)) << "tried again after stop()";
      },
  };
  const std::vector<std::string> seen = serveAAndBThrough(lives, serving);
  EXPECT_EQ(answered, "0 Parcel(s16 \"first\")");
  EXPECT_EQ(seen, (std::vector<std::string>{"lost", "retrying b -1", "back", "regained b", "lost",
                                            "retrying b -1", "back"}));
  ASSERT_EQ(triesOfB.size(), 4u);
  for (size_t i = 1; i < triesOfB.size(); ++i) {
    // The answer is timed after the try, so each gap is at least the pause less a little.
    EXPECT_GE(triesOfB[i] - triesOfB[i - 1],
              ServiceHost::kFirstNameRetryPause * (1 << (i - 1)) - milliseconds(5))
        << "try " << i;
  }
}

TEST(ServiceHost, ServeEndsWithTheRefusalWhenNoNameCouldEverBeRegisteredAgain) {
  const std::vector<FakeManager::Script> lives = {
      [](FakePeer& peer) {
        peer.greet();
        expectRegistration(peer, u"a", kOk);
      },
      [](FakePeer& peer) {
        peer.greet();
        // kBadValue cannot lift, so noteAnswer erases a and reports it. With no name left,
        // awaitManager gives kNoNameLeft, and serve() returns that refusal without reporting
        // "back".
        expectRegistration(peer, u"a", kBadValue);
        Frame ignored;
        peer.receive(&ignored);  // hold the connection open until the host lets go
      },
  };
  FakeManager manager(lives);
  HostEvents events;
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), events.options(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  {
    ServeBound bound(*host);
    EXPECT_EQ(host->serve(), kBadValue);
  }
  host.reset();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"lost", "name a " + std::to_string(kBadValue)}));
}

void sendNameLost(FakePeer& peer, const std::u16string& name) {
  // A name followed by a status. The host keeps the status as given; only kOk would be turned into
  // kPermissionDenied.
  peer.send(makeFrame(FrameKind::kNameLost, 0,
                      [&](wire::FrameWriter& w) { w.string(name).i32(kPermissionDenied); }));
}

TEST(ServiceHost, AsksForReplacementOnlyOfAManagerThatOffersIt) {
  const std::vector<FakeManager::Script> lives = {
      [](FakePeer& peer) {
        // Without kFeatureReplaceName the host refuses kReplace with kBadValue and sends nothing;
        // this script checks that no frame came.
        peer.greetAdvertising(8, wire::kFeatureListHandles);
        Frame frame;
        EXPECT_FALSE(peer.receive(&frame)) << "a replacement was asked of an older manager";
      },
      [](FakePeer& peer) {
        peer.greetAdvertising(8, wire::kFeatureReplaceName);
        Frame frame;
        // A manager that offers replacement gets the kRegisterReplacing frame kind.
        ASSERT_TRUE(peer.expect(FrameKind::kRegisterReplacing, &frame));
        peer.send(makeFrame(FrameKind::kRegisterReply, frame.header.serial,
                            [](wire::FrameWriter& w) { w.i32(kOk); }));
      },
  };
  FakeManager manager(lives);
  const auto object = makeStrong<NamedObject>("first");
  std::unique_ptr<ServiceHost> older;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &older), kOk);
  EXPECT_EQ(older->registerService(String16("a"), object, RegisterMode::kReplace), kBadValue);
  older.reset();
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  EXPECT_EQ(host->registerService(String16("a"), object, RegisterMode::kReplace), kOk);
  host.reset();
  manager.join();
}

TEST(ServiceHost, ForgetsANameTakenOverSoAReconnectDoesNotRegisterItAgain) {
  std::atomic<ServiceHost*> serving = nullptr;
  const std::vector<FakeManager::Script> lives = {
      [](FakePeer& peer) {
        peer.greet();
        expectRegistration(peer, u"a", kOk);
        expectRegistration(peer, u"b", kOk);
        // noteNameLost forgets b at once. Its loss is reported before "lost", and the second life
        // sees a registered alone.
        sendNameLost(peer, u"b");
      },
      [&](FakePeer& peer) {
        peer.greet();
        expectRegistration(peer, u"a", kOk);
        serving.load()->stop();
        Frame frame;
        EXPECT_FALSE(peer.receive(&frame)) << "a name taken over was registered again";
      },
  };
  EXPECT_EQ(serveAAndBThrough(lives, serving),
            (std::vector<std::string>{"name b -1", "lost", "back"}));
}

TEST(ServiceHost, ServeEndsWithPermissionDeniedOnceEveryNameWasTakenOver) {
  FakeManager manager([](FakePeer& peer) {
    peer.greet();
    expectRegistration(peer, u"a", kOk);
    Registration second;
    if (!receiveRegistration(peer, &second)) return;
    // The loss arrives during registerService's wait and is handled there, but it is reported only
    // once serve() runs.
    sendNameLost(peer, u"a");  // while the host waits for the reply
    answerRegistration(peer, second, kOk);
    // A name this host never held changes nothing and is not reported.
    sendNameLost(peer, u"never-held");
    sendNameLost(peer, u"b");
    Frame ignored;
    peer.receive(&ignored);  // hold the connection open until the host lets go
  });
  HostEvents events;
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), events.options(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  ASSERT_EQ(host->registerService(String16("b"), makeStrong<NamedObject>("second")), kOk);
  {
    ServeBound bound(*host);
    // With every name lost, reportLostNames returns false, and serve() returns the last refusal
    // reported.
    EXPECT_EQ(host->serve(), kPermissionDenied);
  }
  host.reset();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"name a -1", "name b -1"}));
}

TEST(ServiceHost, StopEndsTheWaitForAManagerThatDoesNotComeBack) {
  // The only manager greets and goes away, so every reconnect fails and the pause doubles up to
  // kLongestReconnectPause.
  FakeManager manager([](FakePeer& peer) { peer.greet(); });
  HostEvents events;
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), events.options(), &host), kOk);
  // By then the pauses between attempts have grown to the longest one.
  constexpr auto kStopAfter = std::chrono::milliseconds(1700);
  std::thread stopper([&] {
    std::this_thread::sleep_for(kStopAfter);
    host->stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host->serve(), kOk);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  // pauseUnlessStopped polls the wake pipe, so stop() cuts a pause short instead of waiting for it
  // to end.
  EXPECT_LT(took, kStopAfter + ServiceHost::kLongestReconnectPause / 2);
  // Serving again, as after a signal that does not stop the program, waits on
  // for the same manager without reporting its loss again.
  std::thread secondStopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host->stop();
  });
  EXPECT_EQ(host->serve(), kOk);
  secondStopper.join();
  EXPECT_EQ(events.seen, std::vector<std::string>{"lost"});
}

TEST(ServiceHost, GivesANameUpOnlyToAManagerThatKnowsHowAndNeverRegistersItAgain) {
  std::atomic<ServiceHost*> serving = nullptr;
  const std::vector<FakeManager::Script> lives = {
      [](FakePeer& peer) {
        peer.greetAdvertising(8, wire::kFeatureUnregister);
        expectRegistration(peer, u"a", kOk);
        expectRegistration(peer, u"b", kOk);
        Frame frame;
        ASSERT_TRUE(peer.expect(FrameKind::kUnregister, &frame));
        wire::UnregisterRequest request;
        EXPECT_TRUE(wire::decodeFrame(frame, &request));
        EXPECT_EQ(request.name, u"b");
        peer.send(makeFrame(FrameKind::kRegisterReply, frame.header.serial,
                            [](wire::FrameWriter& w) { w.i32(kOk); }));
        // Then the connection ends: the host reconnects.
      },
      [&](FakePeer& peer) {
        peer.greetAdvertising(8, wire::kFeatureUnregister);
        expectRegistration(peer, u"a", kOk);
        serving.load()->stop();
        Frame frame;
        EXPECT_FALSE(peer.receive(&frame)) << "a name given up was registered again";
      },
  };
  FakeManager manager(lives);
  HostEvents events;
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), events.options(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  ASSERT_EQ(host->registerService(String16("b"), makeStrong<NamedObject>("second")), kOk);
  // The empty name is invalid and c is not held, so neither call sends a frame. The second give-up
  // of b finds nothing, because the first erased it before sending.
  EXPECT_EQ(host->unregisterService(String16("")), kBadValue);
  EXPECT_EQ(host->unregisterService(String16("c")), kNameNotFound);
  EXPECT_EQ(host->unregisterService(String16("b")), kOk);
  EXPECT_EQ(host->unregisterService(String16("b")), kNameNotFound);
  serving = host.get();
  {
    ServeBound bound(*host);
    EXPECT_EQ(host->serve(), kOk);
  }
  host.reset();
  manager.join();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"lost", "back"}));
}

TEST(ServiceHost, KeepsANameAnOlderManagerCannotTakeBack) {
  FakeManager manager([](FakePeer& peer) {
    peer.greetAdvertising(8, wire::kFeatureListHandles);
    expectRegistration(peer, u"a", kOk);
    Frame frame;
    EXPECT_FALSE(peer.receive(&frame)) << "kUnregister was sent to a manager without it";
  });
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<NamedObject>("first")), kOk);
  // Without kFeatureUnregister nothing is sent, and the name stays held.
  EXPECT_EQ(host->unregisterService(String16("a")), kBadValue);
  host.reset();
  manager.join();
}

// Gives its name up from inside a call.
class Quitter : public ServiceObject {
 public:
  // Reads the host through raw at call time; the test sets raw before any call can come.
  explicit Quitter(ServiceHost** host)
      : ServiceObject(String16("quorvel.test.IQuit")), host_(host) {}
  StatusCode handleInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    // Gives a up from inside the call. The manager then closes instead of answering, so the
    // connection is gone before the call returns.
    return (*host_)->unregisterService(String16("a"));
  }

 private:
  ServiceHost** host_;
};

TEST(ServiceHost, AHandlerThatLosesTheConnectionIsNotAnsweredOnIt) {
  FakeManager manager([](FakePeer& peer) {
    peer.greetAdvertising(8, wire::kFeatureUnregister);
    const uint64_t objectId = expectRegistration(peer, u"a", kOk);
    sendTransaction(peer, 50, objectId, 1);
    Frame frame;
    // The script ends without replying, while the handler waits for the give-up's answer.
    EXPECT_TRUE(peer.expect(FrameKind::kUnregister, &frame));
    // Closes instead of answering, while the handler waits.
  });
  ServiceHost* raw = nullptr;
  std::unique_ptr<ServiceHost> host;
  ASSERT_EQ(ServiceHost::connect(manager.path().c_str(), &host), kOk);
  raw = host.get();
  ASSERT_EQ(host->registerService(String16("a"), makeStrong<Quitter>(&raw)), kOk);
  {
    ServeBound bound(*host);
    // Nothing is left to answer on, and the host without reconnect options returns kDeadObject.
    EXPECT_EQ(host->serve(), kDeadObject);
  }
  manager.join();
}

}  // namespace
}  // namespace quorvel
