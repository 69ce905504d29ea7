// What a process's connection does with objects, against a fake manager that
// plays the manager's side frame by frame: calls to its own objects answered
// while it waits for a reply, references given back, death notices and
// released objects handled as they come.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "client/manager_connection.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/service/service_host.h"
#include "testing/death_log.h"
#include "testing/fake_manager.h"

namespace quorvel {
namespace {

using testing::FakeManager;
using testing::FakePeer;
using testing::makeFrame;
using wire::FrameKind;

// Answers code 3 with the i32 it was sent plus one; says when it is let go.
class Listener : public ServiceObject {
 public:
  Listener() : ServiceObject(String16("test.IListener")) {}
  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t /*flags*/) override {
    ParcelReader in(request);
    int32_t value = 0;
    // Any code other than 3, or a request without a leading i32, is refused with kBadValue.
    if (code != 3 || in.readInt32(&value) != kOk) return kBadValue;
    // The uid is kept so that a test can check that the caller's identity from the transaction
    // fields reaches the handler.
    calledBy = callingIdentity().uid;
    return reply->writeInt32(value + 1);
  }
  void remoteReferencesGone() override { ++referencesGone; }
  uid_t calledBy = 0;
  int referencesGone = 0;
};

// fieldBytes skips the frame's own fields ahead of the encoded parcel: 16 for an invoke, 4 (the
// status) for a transaction reply.
std::string parcelOf(const Frame& frame, size_t fieldBytes) {
  Parcel parcel;
  EXPECT_EQ(parcel.decode(frame.payload.data() + fieldBytes, frame.payload.size() - fieldBytes),
            kOk);
  return parcel.toString();
}

uint32_t greetWithObjects(FakePeer& peer) {
  // Each fake manager advertises kFeatureObjects in its greeting; a zero result fails the first
  // assertion.
  return peer.greetAdvertising(64, wire::kFeatureObjects);
}

TEST(ObjectConnection, AnswersACallToItsOwnObjectWhileWaitingForItsReply) {
  const auto listener = makeStrong<Listener>();
  const std::string id = std::to_string(listener->localObjectId());
  std::promise<std::string> sentRequest;
  std::promise<std::string> callbackReply;
  FakeManager manager([&](FakePeer& peer) {
    ASSERT_NE(greetWithObjects(peer), 0u);
    Frame invoke;
    ASSERT_TRUE(peer.expect(FrameKind::kInvoke, &invoke));
    sentRequest.set_value(parcelOf(invoke, 16));
    // Before the reply, a call to the object the request carried.
    peer.send(makeFrame(FrameKind::kTransaction, 900, [&](wire::FrameWriter& w) {
      // The caller fields carry uid 65534, which the handler records and the test checks at the
      // end.
      wire::writeTransactionFields(w, {listener->localObjectId(), 3, 0, {65534, 1, 2}},
                                   wire::kProtocolVersion);
      // The argument 41 comes back as 42 from the listener's handler.
      w.u8(static_cast<uint8_t>(ItemType::kInt32)).u32(41);
    }));
    Frame answer;
    ASSERT_TRUE(peer.expect(FrameKind::kTransactionReply, &answer));
    EXPECT_EQ(answer.header.serial, 900u);
    callbackReply.set_value(parcelOf(answer, 4));
    peer.send(makeFrame(FrameKind::kInvokeReply, invoke.header.serial,
                        [](wire::FrameWriter& w) { w.i32(kOk); }));
  });
  const sp<ManagerConnection> connection = ManagerConnection::open(manager.path().c_str());
  ASSERT_NE(connection, nullptr);
  Parcel request;
  ASSERT_EQ(request.writeStrongBinder(listener), kOk);
  // invoke() waits for kInvokeReply; the transaction that arrives first is answered on this same
  // thread inside that wait.
  EXPECT_EQ(connection->proxyFor(7, false)->invoke(1, request, nullptr, 0), kOk);
  // Joining first makes sure the fake's thread has set both promises before they are read.
  manager.join();
  EXPECT_EQ(sentRequest.get_future().get(), "Parcel(object local " + id + ")");
  EXPECT_EQ(callbackReply.get_future().get(), "Parcel(i32 42)");
  EXPECT_EQ(listener->calledBy, 65534u);
}

TEST(ObjectConnection, GivesBackEveryReferenceAndLinkAsItsLastHolderGoes) {
  std::promise<std::vector<std::string>> seen;
  FakeManager manager([&](FakePeer& peer) {
    ASSERT_NE(greetWithObjects(peer), 0u);
    Frame invoke;
    ASSERT_TRUE(peer.expect(FrameKind::kInvoke, &invoke));
    peer.send(makeFrame(FrameKind::kInvokeReply, invoke.header.serial, [](wire::FrameWriter& w) {
      w.i32(kOk);
      // The reply carries handle 12 twice, so the connection holds two references, which the
      // release frame later gives back as a count of 2.
      for (int i = 0; i < 2; ++i) w.u8(static_cast<uint8_t>(ItemType::kObject)).u64(12);
    }));
    Frame link;
    ASSERT_TRUE(peer.expect(FrameKind::kDeathLink, &link));
    peer.send(makeFrame(FrameKind::kLinkReply, link.header.serial,
                        [](wire::FrameWriter& w) { w.i32(kOk); }));
    std::vector<std::string> frames;
    // Each frame read is recorded as its kind, its u64 handle and, when present, a u32 count.
    for (Frame frame; frames.size() < 2 && peer.receive(&frame);) {
      wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
      uint64_t handle = 0;
      uint32_t count = 0;
      EXPECT_TRUE(reader.u64(&handle));
      std::string line =
          std::to_string(static_cast<int>(frame.header.kind)) + " " + std::to_string(handle);
      if (reader.u32(&count)) line += " " + std::to_string(count);
      frames.push_back(line);
    }
    seen.set_value(frames);
  });
  const sp<ManagerConnection> connection = ManagerConnection::open(manager.path().c_str());
  ASSERT_NE(connection, nullptr);
  {
    Parcel reply;
    ASSERT_EQ(connection->proxyFor(7, false)->invoke(1, Parcel(), &reply, 0), kOk);
    sp<IBinder> session;
    ASSERT_EQ(reply.readStrongBinder(&session), kOk);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->handle(), 12u);
    // watchDeath() sends the kDeathLink that the fake answers; the link must be undone before the
    // references go.
    EXPECT_EQ(session->watchDeath(makeStrong<testing::DeathLog>()), kOk);
  }
  manager.join();
  EXPECT_EQ(
      seen.get_future().get(),
      (std::vector<std::string>{std::to_string(static_cast<int>(FrameKind::kDeathUnlink)) + " 12",
                                std::to_string(static_cast<int>(FrameKind::kRelease)) + " 12 2"}));
}

TEST(ObjectConnection, HandlesNoticesFromAnEventLoopWithoutACallInFlight) {
  const auto listener = makeStrong<Listener>();
  std::promise<void> noticesSent;
  std::future<void> noticesArrived = noticesSent.get_future();
  std::promise<void> finished;
  std::future<void> testDone = finished.get_future();
  FakeManager manager([&](FakePeer& peer) {
    ASSERT_NE(greetWithObjects(peer), 0u);
    Frame frame;
    ASSERT_TRUE(peer.expect(FrameKind::kInvoke, &frame));  // carries the listener
    peer.send(makeFrame(FrameKind::kInvokeReply, frame.header.serial, [](wire::FrameWriter& w) {
      // The reply hands back a remote object with handle 30, which the test then watches.
      w.i32(kOk).u8(static_cast<uint8_t>(ItemType::kObject)).u64(30);
    }));
    ASSERT_TRUE(peer.expect(FrameKind::kDeathLink, &frame));
    peer.send(makeFrame(FrameKind::kLinkReply, frame.header.serial,
                        [](wire::FrameWriter& w) { w.i32(kOk); }));
    peer.send(
        makeFrame(FrameKind::kDeathNotice, 0, [](wire::FrameWriter& w) { w.u64(30).i32(1); }));
    peer.send(makeFrame(FrameKind::kObjectUnreferenced, 0,
                        [&](wire::FrameWriter& w) { w.u64(listener->localObjectId()).u32(1); }));
    noticesSent.set_value();
    // The fake keeps its end open until the test is done, so handleEvents() meets no closed
    // connection.
    testDone.wait_for(testing::kFakeWaitLimit);
  });
  const sp<ManagerConnection> connection = ManagerConnection::open(manager.path().c_str());
  ASSERT_NE(connection, nullptr);
  Parcel request;
  ASSERT_EQ(request.writeStrongBinder(listener), kOk);
  Parcel reply;
  ASSERT_EQ(connection->proxyFor(7, false)->invoke(1, request, &reply, 0), kOk);
  sp<IBinder> service;
  ASSERT_EQ(reply.readStrongBinder(&service), kOk);
  const auto recorder = makeStrong<testing::DeathLog>();
  ASSERT_EQ(service->watchDeath(recorder), kOk);
  // Until both notices are sent, handleEvents() could return with nothing to handle.
  ASSERT_EQ(noticesArrived.wait_for(testing::kFakeWaitLimit), std::future_status::ready);
  // Both notices are in the socket now; one handleEvents() may not see both
  // arrive, so it is called until they are handled, within a bound.
  const auto giveUp = std::chrono::steady_clock::now() + testing::kFakeWaitLimit;
  while ((recorder->deaths.empty() || listener->referencesGone == 0) &&
         std::chrono::steady_clock::now() < giveUp) {
    ASSERT_EQ(connection->handleEvents(), kOk);
  }
  EXPECT_EQ(recorder->deaths, std::vector<std::string>{"30:1"});
  EXPECT_EQ(listener->referencesGone, 1);
  // Once its unreferenced notice is handled, the connection's book no longer keeps the listener
  // alive.
  EXPECT_EQ(connection->book().localObject(listener->localObjectId()), nullptr);
  finished.set_value();
}

TEST(ObjectConnection, DropsAnObjectItHandedOutAndStopsKeepingIt) {
  const auto session = makeStrong<Listener>();
  std::promise<std::string> dropped;
  FakeManager manager([&](FakePeer& peer) {
    ASSERT_NE(greetWithObjects(peer), 0u);
    Frame frame;
    ASSERT_TRUE(peer.expect(FrameKind::kInvoke, &frame));  // carries the session
    peer.send(makeFrame(FrameKind::kInvokeReply, frame.header.serial,
                        [](wire::FrameWriter& w) { w.i32(kOk); }));
    ASSERT_TRUE(peer.expect(FrameKind::kDropObject, &frame));
    wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
    uint64_t id = 0;
    EXPECT_TRUE(reader.u64(&id) && reader.atEnd());
    dropped.set_value(std::to_string(id));
    // As the manager does: the writes it saw, once the record is gone.
    peer.send(makeFrame(FrameKind::kObjectUnreferenced, 0,
                        [&](wire::FrameWriter& w) { w.u64(id).u32(1); }));
    (void)peer.quietFor(std::chrono::milliseconds(300));  // open until it is read
  });
  const sp<ManagerConnection> connection = ManagerConnection::open(manager.path().c_str());
  ASSERT_NE(connection, nullptr);
  Parcel request;
  ASSERT_EQ(request.writeStrongBinder(session), kOk);
  ASSERT_EQ(connection->proxyFor(7, false)->invoke(1, request, nullptr, 0), kOk);
  // Writing the session into a request made the book keep it.
  EXPECT_EQ(connection->book().localObject(session->localObjectId()), session);
  // dropObject() only sends kDropObject; the book entry goes when the kObjectUnreferenced that
  // follows is handled in the loop below.
  EXPECT_EQ(connection->dropObject(session->localObjectId()), kOk);
  const auto giveUp = std::chrono::steady_clock::now() + testing::kFakeWaitLimit;
  while (connection->book().localObject(session->localObjectId()) != nullptr &&
         std::chrono::steady_clock::now() < giveUp) {
    ASSERT_EQ(connection->handleEvents(), kOk);
  }
  EXPECT_EQ(connection->book().localObject(session->localObjectId()), nullptr);
  // remoteReferencesGone() ran exactly once, when that notice was handled.
  EXPECT_EQ(session->referencesGone, 1);
  manager.join();
  EXPECT_EQ(dropped.get_future().get(), std::to_string(session->localObjectId()));
}

}  // namespace
}  // namespace quorvel
