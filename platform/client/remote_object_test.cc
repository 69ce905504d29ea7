/*
 * Tests remote objects obtained by a service lookup, against a scripted FakeManager. Each Session
 * greets, answers the lookup with handle 77 and then runs the test's own script on the same peer.
 * receiveInvoke reads the invoke frame the client sent, and replyWith answers that frame's serial
 * with a status and a parcel. The tests check what an invoke carries, how the status and reply
 * come back, and how oversized requests, malformed replies, stale serials and a lost connection
 * show to the caller.
 */
#include "client/remote_object.h"

#include <gtest/gtest.h>

#include "ipc/parcel_access.h"
#include "quorvel/client/service_manager.h"
#include "testing/fake_manager.h"

namespace quorvel {
namespace {

using testing::FakeManager;
using testing::FakePeer;
using testing::makeFrame;
using wire::FrameKind;

// The handle the fake lookup reply gives, which every invoke must name.
constexpr uint64_t kHandle = 77;

// Answers the lookup that gives the test its remote object.
void answerLookup(FakePeer& peer) {
  Frame frame;
  if (!peer.expect(FrameKind::kLookup, &frame)) return;
  // Echoes the lookup's serial, with a kOk status followed by the handle.
  peer.send(makeFrame(FrameKind::kLookupReply, frame.header.serial,
                      [](wire::FrameWriter& w) { w.i32(kOk).u64(kHandle); }));
}

struct ReceivedInvoke {
  uint64_t handle = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  std::string request;  // the request's dump
  uint32_t serial = 0;
};

// Reads the next frame as kInvoke and parses the payload in order: handle u64, code u32, flags
// u32, then the request parcel. Returns false if the frame is missing or the payload does not
// parse. The request is kept as its dump string for comparison.
bool receiveInvoke(FakePeer& peer, ReceivedInvoke* invoke) {
  Frame frame;
  if (!peer.expect(FrameKind::kInvoke, &frame)) return false;
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  Parcel request;
  const bool ok = reader.u64(&invoke->handle) && reader.u32(&invoke->code) &&
                  reader.u32(&invoke->flags) && reader.parcel(&request);
  EXPECT_TRUE(ok);
  invoke->request = request.toString();
  invoke->serial = frame.header.serial;
  return ok;
}

// Uses the same layout readInvokeReply decodes: an i32 status, then the parcel.
void replyWith(FakePeer& peer, uint32_t serial, StatusCode status, const Parcel& reply) {
  peer.send(makeFrame(FrameKind::kInvokeReply, serial,
                      [&](wire::FrameWriter& w) { w.i32(status).parcel(reply); }));
}

// A connection to a fake manager and the remote object it looked up.
struct Session {
  // The lookup runs in the constructor, so object stays null if greeting or lookup failed; each
  // test asserts it before use.
  explicit Session(FakeManager::Script afterLookup)
      : manager([script = std::move(afterLookup)](FakePeer& peer) {
          peer.greet();
          answerLookup(peer);
          script(peer);
        }) {
    services = connectServiceManager(manager.path().c_str());
    if (services != nullptr) object = services->lookupService(String16("alpha"));
  }
  FakeManager manager;
  sp<ServiceManager> services;
  sp<IBinder> object;
};

Parcel sampleRequest() {
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(String16("quorvel.test.ITest")), kOk);
  EXPECT_EQ(request.writeInt32(7), kOk);
  EXPECT_EQ(request.writeString16(String16("hi")), kOk);
  return request;
}

// The service answers kNameNotFound together with a parcel. The invoke returns that status and
// still fills the reply.
TEST(RemoteObject, SendsTheHandleCodeFlagsAndRequestAndReturnsTheServicesAnswer) {
  ReceivedInvoke received;
  Session session([&](FakePeer& peer) {
    if (!receiveInvoke(peer, &received)) return;
    Parcel reply;
    EXPECT_EQ(reply.writeInt64(-5), kOk);
    replyWith(peer, received.serial, kNameNotFound, reply);
  });
  ASSERT_NE(session.object, nullptr);
  Parcel reply;
  EXPECT_EQ(session.object->invoke(3, sampleRequest(), &reply, 0x10), kNameNotFound);
  session.manager.join();
  EXPECT_EQ(received.handle, kHandle);
  EXPECT_EQ(received.code, 3u);
  EXPECT_EQ(received.flags, 0x10u);
  EXPECT_EQ(received.request, sampleRequest().toString());
  EXPECT_EQ(reply.toString(), "Parcel(i64 -5)");
}

// The same parcel is passed as request and reply; the manager must still receive the original
// request.
TEST(RemoteObject, SendsTheRequestWhenOneParcelIsBothRequestAndReply) {
  ReceivedInvoke received;
  Session session([&](FakePeer& peer) {
    if (!receiveInvoke(peer, &received)) return;
    Parcel reply;
    EXPECT_EQ(reply.writeInt64(-5), kOk);
    replyWith(peer, received.serial, kOk, reply);
  });
  ASSERT_NE(session.object, nullptr);
  Parcel both = sampleRequest();
  EXPECT_EQ(session.object->invoke(3, both, &both, 0), kOk);
  session.manager.join();
  EXPECT_EQ(received.request, sampleRequest().toString());
  EXPECT_EQ(both.toString(), "Parcel(i64 -5)");
}

// With a null reply, the reply's bytes are decoded and dropped, and the status comes back as kOk.
TEST(RemoteObject, AcceptsANullReplyParcel) {
  Session session([](FakePeer& peer) {
    ReceivedInvoke received;
    if (receiveInvoke(peer, &received)) replyWith(peer, received.serial, kOk, sampleRequest());
  });
  ASSERT_NE(session.object, nullptr);
  EXPECT_EQ(session.object->invoke(1, Parcel(), nullptr, 0), kOk);
}

// The reply holds an int32 followed by bytes appended without validation. The call reports
// kMalformedMessage, and the reply is marked damaged yet keeps the int32 read before the damage,
// with nothing after it.
TEST(RemoteObject, KeepsTheItemsBeforeTheDamageOfAMalformedReply) {
  Session session([](FakePeer& peer) {
    ReceivedInvoke received;
    if (!receiveInvoke(peer, &received)) return;
    Parcel damaged;
    EXPECT_EQ(damaged.writeInt32(7), kOk);
    const uint8_t noItem[] = {0xFF, 0xFF};
    appendUnvalidatedBytes(damaged, noItem, sizeof(noItem));
    replyWith(peer, received.serial, kOk, damaged);
  });
  ASSERT_NE(session.object, nullptr);
  Parcel reply;
  EXPECT_EQ(session.object->invoke(1, Parcel(), &reply, 0), kMalformedMessage);
  EXPECT_TRUE(reply.isDamaged());
  int32_t value = 0;
  EXPECT_EQ(reply.readInt32(&value), kOk);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(reply.nextItemType(), ItemType::kNone);
}

// The oversized request never reaches the manager, which sees only the second invoke with code 2.
TEST(RemoteObject, RefusesAnOversizedRequestWithoutSendingIt) {
  Session session([](FakePeer& peer) {
    // The first invoke the manager sees is the small one sent afterwards.
    ReceivedInvoke received;
    if (!receiveInvoke(peer, &received)) return;
    EXPECT_EQ(received.code, 2u);
    replyWith(peer, received.serial, kOk, Parcel());
  });
  ASSERT_NE(session.object, nullptr);
  Parcel huge;
  // One byte over kMaxParcelBytes.
  const std::vector<uint8_t> bytes(kMaxParcelBytes + 1, 0);
  appendUnvalidatedBytes(huge, bytes.data(), bytes.size());
  Parcel reply;
  EXPECT_EQ(session.object->invoke(1, huge, &reply, 0), kMessageTooLarge);
  EXPECT_EQ(session.object->invoke(2, Parcel(), &reply, 0), kOk);
}

TEST(RemoteObject, EmptiesAPreFilledReplyWhenTheCallFails) {
  // The script does nothing after the lookup, since the size check fails before any frame is sent.
  Session session([](FakePeer&) {});
  ASSERT_NE(session.object, nullptr);
  Parcel huge;
  const std::vector<uint8_t> bytes(kMaxParcelBytes + 1, 0);
  appendUnvalidatedBytes(huge, bytes.data(), bytes.size());
  Parcel reply;
  ASSERT_EQ(reply.writeInt32(9), kOk);
  EXPECT_EQ(session.object->invoke(1, huge, &reply, 0), kMessageTooLarge);
  // The int32 written beforehand is gone.
  EXPECT_EQ(reply.toString(), "Parcel()");
}

TEST(RemoteObject, DiscardsAReplyWithAStaleSerial) {
  Session session([](FakePeer& peer) {
    ReceivedInvoke received;
    if (!receiveInvoke(peer, &received)) return;
    Parcel stale;
    EXPECT_EQ(stale.writeInt32(1), kOk);
    // A serial one below the pending request's is discarded; only the reply with the matching
    // serial is returned.
    replyWith(peer, received.serial - 1, kOk, stale);
    Parcel current;
    EXPECT_EQ(current.writeInt32(2), kOk);
    replyWith(peer, received.serial, kOk, current);
  });
  ASSERT_NE(session.object, nullptr);
  Parcel reply;
  EXPECT_EQ(session.object->invoke(1, Parcel(), &reply, 0), kOk);
  EXPECT_EQ(reply.toString(), "Parcel(i32 2)");
}

// Three ways the connection is lost: the script ends without replying, the manager sends kGoodbye,
// or it replies with a frame of another kind. In each case the invoke fails with kDeadObject and
// an empty reply, and later invokes, lookups and listings fail as well.
TEST(RemoteObject, ReportsADeadObjectForEveryOperationOnceTheConnectionIsLost) {
  struct Case {
    const char* what;
    FakeManager::Script script;
  };
  const Case cases[] = {
      {"closed while the call waits",
       [](FakePeer& peer) {
         ReceivedInvoke received;
         receiveInvoke(peer, &received);
       }},
      {"goodbye instead of a reply",
       [](FakePeer& peer) {
         ReceivedInvoke received;
         if (receiveInvoke(peer, &received)) {
           peer.send(makeFrame(FrameKind::kGoodbye, 0,
                               [](wire::FrameWriter& w) { w.i32(kMalformedMessage); }));
         }
       }},
      {"a reply of the wrong kind",
       [](FakePeer& peer) {
         ReceivedInvoke received;
         if (receiveInvoke(peer, &received)) {
           // A kListReply carrying the pending invoke's serial, where a kInvokeReply is expected.
           peer.send(makeFrame(FrameKind::kListReply, received.serial,
                               [](wire::FrameWriter& w) { w.i32(kOk).u8(0).u32(0); }));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session session(c.script);
    ASSERT_NE(session.object, nullptr);
    Parcel reply;
    EXPECT_EQ(session.object->invoke(1, sampleRequest(), &reply, 0), kDeadObject);
    EXPECT_EQ(reply.itemCount(), 0u);
    EXPECT_EQ(session.object->invoke(1, sampleRequest(), &reply, 0), kDeadObject);
    // After the loss, a lookup gives null and a listing gives no names.
    EXPECT_EQ(session.services->lookupService(String16("alpha")), nullptr);
    EXPECT_TRUE(session.services->listServiceNames().empty());
  }
}

}  // namespace
}  // namespace quorvel
