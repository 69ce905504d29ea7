#include "quorvel/client/call_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/manager_connection.h"
#include "quorvel/client/service_manager.h"
#include "testing/fake_manager.h"

namespace quorvel {
namespace {

using testing::FakeManager;
using testing::FakePeer;
using testing::makeFrame;
using wire::FrameKind;

constexpr uint32_t kAllFeatures = wire::kFeatureListHandles | wire::kFeatureRetryableInvoke;
constexpr uint64_t kFirstHandle = 100;
constexpr uint32_t kCode = 9;

// One invocation as the fake manager received it.
struct SentCall {
  uint32_t serial = 0;
  FrameKind kind = FrameKind::kInvoke;
  uint64_t handle = 0;
};

std::vector<SentCall> receiveCalls(FakePeer& peer, size_t count) {
  std::vector<SentCall> calls;
  for (size_t i = 0; i < count; ++i) {
    Frame frame;
    if (!peer.receive(&frame)) {
      ADD_FAILURE() << "call " << i << " of " << count << " never came";
      break;
    }
    wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
    SentCall call{frame.header.serial, frame.header.kind, 0};
    uint32_t code = 0;
    uint32_t flags = 0;
    EXPECT_TRUE(reader.u64(&call.handle) && reader.u32(&code) && reader.u32(&flags));
    EXPECT_EQ(code, kCode);
    calls.push_back(call);
  }
  return calls;
}

std::vector<uint64_t> handlesOf(const std::vector<SentCall>& calls) {
  std::vector<uint64_t> handles;
  for (const SentCall& call : calls) handles.push_back(call.handle);
  return handles;
}

// Answers with status and a reply holding the call's handle, so the test
// sees which reply reached which call.
void answer(FakePeer& peer, const SentCall& call, StatusCode status = kOk) {
  Parcel reply;
  EXPECT_EQ(reply.writeInt64(static_cast<int64_t>(call.handle)), kOk);
  peer.send(makeFrame(FrameKind::kInvokeReply, call.serial,
                      [&](wire::FrameWriter& w) { w.i32(status).parcel(reply); }));
}

void refuse(FakePeer& peer, const SentCall& call) {
  peer.send(makeFrame(FrameKind::kInvokeRefused, call.serial,
                      [](wire::FrameWriter& w) { w.i32(kLimitReached); }));
}

// The name listed with handle kFirstHandle + i: "s00", "s01"... in order.
String16 listedName(size_t i) {
  return String16(((i < 10 ? "s0" : "s") + std::to_string(i)).c_str());
}

// Answers the listing of names listedName(0), listedName(1)... whose handles are kFirstHandle,
// kFirstHandle + 1...: one page with handles when the features offer it,
// else a page of names and a lookup per name.
void answerListing(FakePeer& peer, uint32_t features, size_t count) {
  const bool withHandles = (features & wire::kFeatureListHandles) != 0;
  Frame request;
  if (!peer.expect(withHandles ? FrameKind::kListHandles : FrameKind::kList, &request)) return;
  peer.send(makeFrame(withHandles ? FrameKind::kListHandlesReply : FrameKind::kListReply,
                      request.header.serial, [&](wire::FrameWriter& w) {
                        w.i32(kOk).u8(0).u32(static_cast<uint32_t>(count));
                        for (size_t i = 0; i < count; ++i) {
                          w.string(listedName(i));
                          if (withHandles) w.u64(kFirstHandle + i);
                        }
                      }));
  for (size_t i = 0; !withHandles && i < count; ++i) {
    if (!peer.expect(FrameKind::kLookup, &request)) return;
    peer.send(makeFrame(FrameKind::kLookupReply, request.header.serial,
                        [&](wire::FrameWriter& w) { w.i32(kOk).u64(kFirstHandle + i); }));
  }
}

// A client of a fake manager that greets it, lists `names` services, then
// runs script.
struct Client {
  Client(uint32_t maxCalls, uint32_t features, size_t names, FakeManager::Script script)
      : manager([=, run = std::move(script)](FakePeer& peer) {
          peer.greetAdvertising(maxCalls, features);
          answerListing(peer, features, names);
          run(peer);
        }) {
    services = connectServiceManager(manager.path().c_str());
    if (services != nullptr) listed = services->listNamedObjects();
    EXPECT_EQ(listed.size(), names);
  }

  // Adds one call per listed service to batch.
  void addAll(CallBatch& batch) const {
    for (const ListedService& service : listed) (void)batch.add(service.object, kCode, Parcel(), 0);
  }
  // Adds count one-way calls to the first listed service to batch.
  void addOneWay(CallBatch& batch, size_t count) const {
    for (size_t i = 0; i < count; ++i)
      (void)batch.add(listed[0].object, kCode, Parcel(), kOneWayCall);
  }

  FakeManager manager;
  sp<ServiceManager> services;
  Vector<ListedService> listed;
};

// The outcome of a call: its status and the handle its reply holds (-1 for none).
std::pair<StatusCode, int64_t> outcome(CallBatch& batch, size_t call) {
  Parcel reply;
  const StatusCode status = batch.wait(call, &reply);
  int64_t handle = -1;
  if (reply.readInt64(&handle) != kOk) handle = -1;
  return {status, handle};
}

std::pair<StatusCode, int64_t> answered(uint64_t handle) {
  return {kOk, static_cast<int64_t>(handle)};
}

TEST(ListNamedObjects, GivesEachNameTheObjectOfTheHandleListedWithIt) {
  Client client(8, kAllFeatures, 3, [](FakePeer&) {});
  ASSERT_EQ(client.listed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(client.listed[i].name, listedName(i));
    ASSERT_NE(client.listed[i].object, nullptr);
    EXPECT_EQ(client.listed[i].object->handle(), kFirstHandle + i);
  }
}

TEST(ListNamedObjects, LooksEachNameUpWhenTheManagerListsNoHandles) {
  Client client(0, 0, 2, [](FakePeer&) {});
  ASSERT_EQ(client.listed.size(), 2u);
  EXPECT_EQ(client.listed[1].name, listedName(1));
  ASSERT_NE(client.listed[1].object, nullptr);
  EXPECT_EQ(client.listed[1].object->handle(), kFirstHandle + 1);
}

TEST(CallBatch, KeepsAWindowInFlightAndMatchesRepliesThatComeInAnyOrder) {
  Client client(3, kAllFeatures, 5, [](FakePeer& peer) {
    const std::vector<SentCall> first = receiveCalls(peer, 3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(handlesOf(first), (std::vector<uint64_t>{100, 101, 102}));
    EXPECT_EQ(first[0].kind, FrameKind::kInvokeRetryable);
    EXPECT_TRUE(peer.quietFor(std::chrono::milliseconds(100)));  // the window is full
    answer(peer, first[2]);
    answer(peer, first[0]);
    answer(peer, first[1]);
    const std::vector<SentCall> rest = receiveCalls(peer, 2);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(handlesOf(rest), (std::vector<uint64_t>{103, 104}));
    answer(peer, rest[1]);
    answer(peer, rest[0]);
  });
  CallBatch batch;
  client.addAll(batch);
  ASSERT_EQ(batch.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(outcome(batch, i), answered(kFirstHandle + i)) << i;
  EXPECT_EQ(outcome(batch, 2), answered(102));  // asked again: the same outcome
}

TEST(CallBatch, KeepsToTheWindowItWasGivenBelowTheManagersCap) {
  Client client(256, kAllFeatures, 3, [](FakePeer& peer) {
    const std::vector<SentCall> first = receiveCalls(peer, 2);
    EXPECT_TRUE(peer.quietFor(std::chrono::milliseconds(100)));
    for (const SentCall& call : first) answer(peer, call);
    for (const SentCall& call : receiveCalls(peer, 1)) answer(peer, call);
  });
  CallBatch batch(2);
  client.addAll(batch);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(outcome(batch, i), answered(kFirstHandle + i));
}

TEST(CallBatch, SendsTheNextCallsAsSoonAsRepliesMakeRoomNotWhenTheyAreAskedFor) {
  std::atomic<bool> nextCallsArrived{false};
  Client client(2, kAllFeatures, 4, [&](FakePeer& peer) {
    for (const SentCall& call : receiveCalls(peer, 2)) answer(peer, call);
    const std::vector<SentCall> rest = receiveCalls(peer, 2);
    nextCallsArrived = rest.size() == 2;
    for (const SentCall& call : rest) answer(peer, call);
  });
  CallBatch batch;
  client.addAll(batch);
  EXPECT_EQ(outcome(batch, 0), answered(kFirstHandle));
  EXPECT_EQ(outcome(batch, 1), answered(kFirstHandle + 1));
  // Nothing more is asked of the batch while the manager waits for calls 2 and 3.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!nextCallsArrived && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(nextCallsArrived);
  for (size_t i = 2; i < 4; ++i) EXPECT_EQ(outcome(batch, i), answered(kFirstHandle + i));
}

TEST(CallBatch, SendsARefusedCallAgainInsteadOfReportingTheRefusal) {
  Client client(8, kAllFeatures, 3, [](FakePeer& peer) {
    const std::vector<SentCall> first = receiveCalls(peer, 3);
    ASSERT_EQ(first.size(), 3u);
    refuse(peer, first[1]);
    answer(peer, first[2]);
    answer(peer, first[0]);
    // Refused again while it is the only call left: sent again after a pause.
    std::vector<SentCall> again = receiveCalls(peer, 1);
    ASSERT_EQ(handlesOf(again), std::vector<uint64_t>{101});
    refuse(peer, again[0]);
    again = receiveCalls(peer, 1);
    ASSERT_EQ(handlesOf(again), std::vector<uint64_t>{101});
    EXPECT_NE(again[0].serial, first[1].serial);
    answer(peer, again[0]);
  });
  CallBatch batch;
  client.addAll(batch);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(outcome(batch, i), answered(kFirstHandle + i)) << i;
}

TEST(CallBatch, ReportsAServicesOwnLimitReachedAsItsAnswer) {
  Client client(8, kAllFeatures, 1, [](FakePeer& peer) {
    for (const SentCall& call : receiveCalls(peer, 1)) answer(peer, call, kLimitReached);
    EXPECT_TRUE(peer.quietFor(std::chrono::milliseconds(100)));  // not sent again
  });
  CallBatch batch;
  client.addAll(batch);
  EXPECT_EQ(outcome(batch, 0), std::make_pair(kLimitReached, int64_t{100}));
  client.manager.join();
}

TEST(CallBatch, KeepsEachCallsOwnFailureWhenServicesFailInTheMiddle) {
  Client client(8, kAllFeatures, 5, [](FakePeer& peer) {
    const std::vector<SentCall> calls = receiveCalls(peer, 5);
    ASSERT_EQ(calls.size(), 5u);
    answer(peer, calls[4]);
    peer.send(makeFrame(FrameKind::kInvokeReply, calls[3].serial,
                        [](wire::FrameWriter& w) { w.i32(kOk).u8(0xFF); }));  // not a parcel
    answer(peer, calls[2], kTimedOut);
    answer(peer, calls[1], kDeadObject);
    answer(peer, calls[0]);
  });
  CallBatch batch;
  client.addAll(batch);
  EXPECT_EQ(outcome(batch, 0), answered(100));
  EXPECT_EQ(outcome(batch, 1), std::make_pair(kDeadObject, int64_t{101}));
  EXPECT_EQ(outcome(batch, 2), std::make_pair(kTimedOut, int64_t{102}));
  EXPECT_EQ(outcome(batch, 3).first, kMalformedMessage);
  EXPECT_EQ(outcome(batch, 4), answered(104));
}

TEST(CallBatch, FailsOnlyTheCallsStillOpenWhenTheManagerGoes) {
  Client client(2, kAllFeatures, 4, [](FakePeer& peer) {
    const std::vector<SentCall> calls = receiveCalls(peer, 2);
    ASSERT_EQ(calls.size(), 2u);
    answer(peer, calls[1]);
    // The script ends: the connection closes with call 0 unanswered.
  });
  CallBatch batch;
  client.addAll(batch);
  EXPECT_EQ(outcome(batch, 1), answered(101));
  EXPECT_EQ(outcome(batch, 0).first, kDeadObject);
  EXPECT_EQ(outcome(batch, 3).first, kDeadObject);
  EXPECT_TRUE(batch.done(2));
}

TEST(CallBatch, SendsPlainInvokesAndReportsLimitReachedToAManagerWithoutFeatures) {
  Client client(0, 0, 2, [](FakePeer& peer) {
    const std::vector<SentCall> calls = receiveCalls(peer, 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, FrameKind::kInvoke);
    answer(peer, calls[0], kLimitReached);
    answer(peer, calls[1]);
  });
  CallBatch batch;
  client.addAll(batch);
  EXPECT_EQ(outcome(batch, 0), std::make_pair(kLimitReached, int64_t{100}));
  EXPECT_EQ(outcome(batch, 1), answered(101));
}

TEST(CallBatch, KeepsItsRepliesWhenASynchronousRequestReadsThemFirst) {
  Client client(8, kAllFeatures, 2, [](FakePeer& peer) {
    const std::vector<SentCall> calls = receiveCalls(peer, 2);
    Frame lookup;
    if (calls.size() != 2 || !peer.expect(FrameKind::kLookup, &lookup)) return;
    answer(peer, calls[1]);
    answer(peer, calls[0]);
    peer.send(makeFrame(FrameKind::kLookupReply, lookup.header.serial,
                        [](wire::FrameWriter& w) { w.i32(kOk).u64(55); }));
  });
  CallBatch batch;
  client.addAll(batch);
  EXPECT_FALSE(batch.done(0));  // both calls are out, nothing answered yet
  const sp<IBinder> looked = client.services->lookupService(String16("other"));
  ASSERT_NE(looked, nullptr);
  EXPECT_EQ(looked->handle(), 55u);
  EXPECT_EQ(outcome(batch, 0), answered(100));
  EXPECT_EQ(outcome(batch, 1), answered(101));
}

TEST(CallBatch, HandsEachBatchOnOneConnectionItsOwnReplies) {
  Client client(8, kAllFeatures, 2, [](FakePeer& peer) {
    const std::vector<SentCall> first = receiveCalls(peer, 1);
    const std::vector<SentCall> second = receiveCalls(peer, 1);
    if (first.empty() || second.empty()) return;
    answer(peer, second[0]);
    answer(peer, first[0]);
  });
  CallBatch one;
  CallBatch other;
  (void)one.add(client.listed[0].object, kCode, Parcel(), 0);
  (void)other.add(client.listed[1].object, kCode, Parcel(), 0);
  // Each sends its call; the replies may already be coming in, the other
  // batch's first.
  (void)one.done(0);
  (void)other.done(0);
  EXPECT_EQ(outcome(one, 0), answered(100));
  EXPECT_EQ(outcome(other, 0), answered(101));
}

// With a call timeout of 0 the client gives up after its margin alone.
constexpr uint32_t kNoCallTimeout = 0;

TEST(CallBatch, ReportsLimitReachedOnceRefusalsLastAsLongAsAReplyMay) {
  const auto start = std::chrono::steady_clock::now();
  FakeManager manager([](FakePeer& peer) {
    peer.greetAdvertising(8, kAllFeatures, kNoCallTimeout);
    answerListing(peer, kAllFeatures, 1);
    // Every attempt is refused until the client stops trying.
    for (Frame frame; peer.receive(&frame);) {
      peer.send(makeFrame(FrameKind::kInvokeRefused, frame.header.serial,
                          [](wire::FrameWriter& w) { w.i32(kLimitReached); }));
    }
  });
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  const Vector<ListedService> listed = services->listNamedObjects();
  ASSERT_EQ(listed.size(), 1u);
  CallBatch batch;
  (void)batch.add(listed[0].object, kCode, Parcel(), 0);
  EXPECT_EQ(batch.wait(0, nullptr), kLimitReached);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kClientTimeoutMargin);
}

TEST(CallBatch, TimesOutEveryCallInFlightWhenTheManagerFallsSilent) {
  FakeManager manager([](FakePeer& peer) {
    peer.greetAdvertising(8, kAllFeatures, kNoCallTimeout);
    answerListing(peer, kAllFeatures, 3);
    (void)receiveCalls(peer, 3);
    // Silent until the client gives up on the connection and closes it.
    (void)peer.quietFor(kClientTimeoutMargin + std::chrono::milliseconds(3000));
  });
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  const Vector<ListedService> listed = services->listNamedObjects();
  ASSERT_EQ(listed.size(), 3u);
  CallBatch batch;
  for (const ListedService& service : listed) (void)batch.add(service.object, kCode, Parcel(), 0);
  EXPECT_EQ(batch.wait(1, nullptr), kTimedOut);
  EXPECT_EQ(batch.wait(0, nullptr), kTimedOut);
  EXPECT_EQ(batch.wait(2, nullptr), kTimedOut);
  // The connection is given up: later requests fail at once.
  EXPECT_EQ(services->lookupService(listedName(0)), nullptr);
}

// A local object: counts its invocations and answers with the count.
class CountingObject : public IBinder {
 public:
  StatusCode invoke(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    ++invocations;
    return reply->writeInt64(invocations);
  }
  int64_t invocations = 0;
};

// Answers call with a reply of nearly the largest parcel: its handle, then
// filler bytes.
void answerLarge(FakePeer& peer, const SentCall& call) {
  Parcel reply;
  EXPECT_EQ(reply.writeInt64(static_cast<int64_t>(call.handle)), kOk);
  const std::vector<uint8_t> filler(1000 * 1024, 0x5a);
  EXPECT_EQ(reply.writeByteArray(filler.data(), filler.size()), kOk);
  peer.send(makeFrame(FrameKind::kInvokeReply, call.serial,
                      [&](wire::FrameWriter& w) { w.i32(kOk).parcel(reply); }));
}

TEST(CallBatch, SendsFewerCallsWhileTheRepliesHeldFillItsBudget) {
  static_assert(CallBatch::kReplyBudgetBytes == 8u << 20, "the counts below assume 8 MiB");
  Client client(16, kAllFeatures, 40, [](FakePeer& peer) {
    // Sixteen replies of about 1 MiB, none taken yet: twice the budget.
    for (const SentCall& call : receiveCalls(peer, 16)) answerLarge(peer, call);
    const std::vector<SentCall> single = receiveCalls(peer, 1);
    ASSERT_EQ(handlesOf(single), std::vector<uint64_t>{kFirstHandle + 16});
    EXPECT_TRUE(peer.quietFor(std::chrono::milliseconds(200)));  // one at a time
    answer(peer, single[0]);
    // All taken: room in flight for half the budget of replies as large as
    // the largest seen.
    const std::vector<SentCall> four = receiveCalls(peer, 4);
    EXPECT_TRUE(peer.quietFor(std::chrono::milliseconds(200)));
    for (const SentCall& call : four) answer(peer, call);
    for (int i = 0; i < 19; ++i) {
      for (const SentCall& call : receiveCalls(peer, 1)) answer(peer, call);
    }
  });
  CallBatch batch;
  client.addAll(batch);
  EXPECT_EQ(batch.wait(15, nullptr), kOk);
  EXPECT_FALSE(batch.done(16));
  EXPECT_EQ(outcome(batch, 16), answered(kFirstHandle + 16));
  for (size_t i = 0; i <= 16; ++i) {
    Parcel reply;
    int64_t handle = -1;
    EXPECT_EQ(batch.take(i, &reply), kOk);
    EXPECT_EQ(reply.readInt64(&handle), kOk);
    EXPECT_EQ(handle, static_cast<int64_t>(kFirstHandle + i));
    EXPECT_EQ(outcome(batch, i), std::make_pair(kOk, int64_t{-1}));  // handed over
  }
  for (size_t i = 17; i < 40; ++i) EXPECT_EQ(outcome(batch, i), answered(kFirstHandle + i)) << i;
}

// Replies are kept in more than one form (bytes for a small plain one, a
// parcel for the others): each must read the same on every wait, and be
// handed over whole once by take().
TEST(CallBatch, GivesTheSameReplyOnEveryWaitAndHandsItOverOnce) {
  Client client(8, kAllFeatures, 4, [](FakePeer& peer) {
    const std::vector<SentCall> calls = receiveCalls(peer, 4);
    ASSERT_EQ(calls.size(), 4u);
    answer(peer, calls[0]);
    peer.send(makeFrame(FrameKind::kInvokeReply, calls[1].serial, [&](wire::FrameWriter& w) {
      Parcel prefix;
      EXPECT_EQ(prefix.writeInt64(101), kOk);
      w.i32(kOk).parcel(prefix).u8(0xFF);  // an item, then damage
    }));
    peer.send(makeFrame(FrameKind::kInvokeReply, calls[2].serial,
                        [](wire::FrameWriter& w) { w.i32(kOk); }));  // no parcel at all
    answerLarge(peer, calls[3]);
  });
  CallBatch batch;
  client.addAll(batch);
  const StatusCode statuses[] = {kOk, kMalformedMessage, kOk, kOk};
  for (size_t call = 0; call < 4; ++call) {
    Parcel first;
    Parcel second;
    EXPECT_EQ(batch.wait(call, &first), statuses[call]) << call;
    EXPECT_EQ(batch.wait(call, &second), statuses[call]) << call;
    EXPECT_TRUE(first.encoded() == second.encoded()) << call;
    EXPECT_EQ(first.isDamaged(), call == 1) << call;
    int64_t handle = -1;
    EXPECT_EQ(second.readInt64(&handle), call == 2 ? kBadValue : kOk) << call;
    EXPECT_EQ(handle, call == 2 ? -1 : static_cast<int64_t>(kFirstHandle + call)) << call;

    Parcel taken;
    EXPECT_EQ(batch.take(call, &taken), statuses[call]) << call;
    EXPECT_TRUE(taken.encoded() == first.encoded()) << call;
    Parcel after;
    EXPECT_EQ(batch.wait(call, &after), statuses[call]) << call;
    EXPECT_EQ(after.encodedSize(), 0u) << call;
  }
}

TEST(CallBatch, SendsOnlyAFewCallsUntilRepliesShowHowLargeTheyAre) {
  Client client(16, kAllFeatures, 6, [](FakePeer& peer) {
    // Four before any reply, well within the pause after which a batch
    // takes its services for slow rather than large.
    const std::vector<SentCall> first = receiveCalls(peer, 4);
    EXPECT_TRUE(peer.quietFor(std::chrono::milliseconds(10)));
    // Replies of about 1 MiB: half the budget holds four in flight.
    for (const SentCall& call : first) answerLarge(peer, call);
    for (const SentCall& call : receiveCalls(peer, 2)) answerLarge(peer, call);
  });
  CallBatch batch;
  client.addAll(batch);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(outcome(batch, i), answered(kFirstHandle + i)) << i;
}

// A manager older than one-way calls waits for the service and passes its
// reply on; the caller of a one-way call gets none, in a batch as from invoke().
TEST(CallBatch, DropsTheReplyToAOneWayCallAsInvokeDoes) {
  Client client(0, 0, 1, [](FakePeer& peer) {
    for (int i = 0; i < 2; ++i) {
      const std::vector<SentCall> calls = receiveCalls(peer, 1);
      if (calls.empty()) return;
      answer(peer, calls[0]);
    }
  });
  ASSERT_EQ(client.listed.size(), 1u);
  const sp<IBinder> object = client.listed[0].object;
  Parcel reply;
  EXPECT_EQ(object->invoke(kCode, Parcel(), &reply, kOneWayCall), kOk);
  EXPECT_EQ(reply.itemCount(), 0u);
  CallBatch batch;
  const size_t call = batch.add(object, kCode, Parcel(), kOneWayCall);
  EXPECT_EQ(outcome(batch, call), std::make_pair(kOk, int64_t{-1}));
}

// One-way calls to one object arrive in the order they were added: a refused
// one is not sent again after a later one the manager took, even when that
// answer comes after the pause that follows a refusal.
TEST(CallBatch, GivesUpARefusedOneWayCallThatALaterOneToItsObjectOvertook) {
  Client client(8, kAllFeatures, 1, [](FakePeer& peer) {
    const std::vector<SentCall> sent = receiveCalls(peer, 3);
    ASSERT_EQ(sent.size(), 3u);
    refuse(peer, sent[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer(peer, sent[1]);
    answer(peer, sent[2]);
    // Until the client closes its connection, at the end of the test.
    for (Frame frame; peer.receive(&frame);) {
      EXPECT_NE(frame.header.kind, FrameKind::kInvokeRetryable) << "a call was sent again";
    }
  });
  ASSERT_EQ(client.listed.size(), 1u);
  CallBatch batch;
  client.addOneWay(batch, 3);
  EXPECT_EQ(outcome(batch, 0), std::make_pair(kLimitReached, int64_t{-1}));
  EXPECT_EQ(outcome(batch, 1), std::make_pair(kOk, int64_t{-1}));
  EXPECT_EQ(outcome(batch, 2), std::make_pair(kOk, int64_t{-1}));
}

TEST(CallBatch, SendsOneWayCallsRefusedTogetherAgainInTheirOrder) {
  Client client(8, kAllFeatures, 1, [](FakePeer& peer) {
    const std::vector<SentCall> sent = receiveCalls(peer, 3);
    ASSERT_EQ(sent.size(), 3u);
    // The last refusal comes late: nothing may be sent before it.
    refuse(peer, sent[0]);
    refuse(peer, sent[1]);
    EXPECT_TRUE(peer.quietFor(std::chrono::milliseconds(20)));
    refuse(peer, sent[2]);
    std::vector<uint32_t> serials;
    for (const SentCall& again : receiveCalls(peer, 3)) {
      serials.push_back(again.serial);
      answer(peer, again);
    }
    // Sent again lowest first, so with rising serials.
    EXPECT_TRUE(std::is_sorted(serials.begin(), serials.end()));
    EXPECT_GT(serials.front(), sent[2].serial);
  });
  ASSERT_EQ(client.listed.size(), 1u);
  CallBatch batch;
  client.addOneWay(batch, 3);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(outcome(batch, i), std::make_pair(kOk, int64_t{-1})) << i;
}

TEST(CallBatch, CallsALocalObjectOnlyWhenItsOutcomeIsWaitedFor) {
  const auto local = makeStrong<CountingObject>();
  CallBatch batch;
  const size_t call = batch.add(local, kCode, Parcel(), 0);
  EXPECT_FALSE(batch.done(call));
  EXPECT_EQ(local->invocations, 0);
  EXPECT_EQ(outcome(batch, call), std::make_pair(kOk, int64_t{1}));
  EXPECT_TRUE(batch.done(call));
  EXPECT_EQ(outcome(batch, call), std::make_pair(kOk, int64_t{1}));  // not called again
}

TEST(CallBatch, EndsACallOnANullObjectAtOnceAndRefusesUnknownNumbers) {
  CallBatch batch;
  const size_t call = batch.add(nullptr, kCode, Parcel(), 0);
  EXPECT_TRUE(batch.done(call));
  EXPECT_EQ(batch.wait(call, nullptr), kDeadObject);
  EXPECT_FALSE(batch.done(call + 1));
  EXPECT_EQ(batch.wait(call + 1, nullptr), kBadValue);
}

}  // namespace
}  // namespace quorvel
