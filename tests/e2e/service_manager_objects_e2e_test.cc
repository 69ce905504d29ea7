// quorvel-service-manager carrying objects in parcels between raw peers: an
// object one peer writes reaches another as a handle it can call, comes back
// to its owner as its own id, and its end is told to its owner and to the
// holders linked to it. Peers below protocol version 4 see none of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/utils/status.h"
#include "testing/object_items.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"
#include "tests/support/resident_memory.h"
#include "wire/object_frames.h"
#include "wire/wire_format.h"

namespace tolvane::testing {
namespace {

using quorvel::wire::FrameKind;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kNobody = 65534;
constexpr uint64_t kNamedId = 1;
// A notice must come well within this, though the daemon sends it at once.
constexpr std::chrono::seconds kNoticeWait{5};

Bytes local(uint64_t id) { return quorvel::testing::localObjectItem(id); }
Bytes handle(uint64_t value) { return quorvel::testing::handleItem(value); }
Bytes join(std::initializer_list<Bytes> pieces) { return quorvel::testing::joinItems(pieces); }
// The value of a 9-byte object item at the start of bytes (0 for anything else).
uint64_t objectValue(const Bytes& bytes, uint8_t tag) {
  if (bytes.size() < 9 || bytes[0] != tag) return 0;
  quorvel::wire::PayloadReader reader(bytes.data() + 1, 8);
  uint64_t value = 0;
  return reader.u64(&value) ? value : 0;
}

// One kTransaction as the service got it.
struct Served {
  uint64_t objectId = 0;
  Bytes parcel;
};

// Waits (bounded) for the next kTransaction and answers it with the parcel.
bool serveOne(RawWirePeer& service, const Bytes& replyParcel, Served* served = nullptr,
              int32_t status = quorvel::kOk) {
  WireFrame frame;
  if (!service.receiveKind(FrameKind::kTransaction, &frame)) return false;
  quorvel::wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  quorvel::wire::TransactionFields fields;
  if (!quorvel::wire::readTransactionFields(reader, &fields)) return false;
  if (served != nullptr)
    *served = {fields.objectId, Bytes(reader.rest(), reader.rest() + reader.remaining())};
  return service.sendBytes(
      wireFrame(FrameKind::kTransactionReply, frame.header.serial,
                [&](auto& w) { w.i32(status).bytes(replyParcel.data(), replyParcel.size()); }));
}

// The caller calls `target`; the service answers with replyParcel. The
// caller's answer status, its parcel in *reply.
int32_t callServed(RawWirePeer& caller, RawWirePeer& service, uint64_t target, const Bytes& request,
                   const Bytes& replyParcel, Bytes* reply = nullptr, Served* served = nullptr) {
  const uint32_t serial = caller.sendInvoke(target, 1, request);
  if (serial == 0 || !serveOne(service, replyParcel, served)) return kNoAnswer;
  return caller.awaitInvokeReply(serial, reply);
}

struct Notice {
  uint64_t value = 0;   // object id or handle
  int64_t detail = -1;  // writes seen or reason
};

bool receiveNotice(RawWirePeer& peer, FrameKind kind, Notice* notice) {
  WireFrame frame;
  if (!peer.receiveKind(kind, &frame, kNoticeWait) || frame.header.serial != 0) return false;
  if (kind == FrameKind::kObjectUnreferenced) {
    quorvel::wire::ObjectUnreferenced payload;
    if (!quorvel::wire::decodeFrame(frame, &payload)) return false;
    *notice = {payload.objectId, payload.writesSeen};
    return true;
  }
  quorvel::wire::DeathNotice payload;
  if (!quorvel::wire::decodeFrame(frame, &payload)) return false;
  *notice = {payload.handle, payload.reason};
  return true;
}

int32_t watchDeath(RawWirePeer& peer, uint64_t target) {
  const uint32_t serial = peer.sendFrame(FrameKind::kDeathLink, [&](auto& w) { w.u64(target); });
  WireFrame frame;
  if (serial == 0 || !peer.receiveKind(FrameKind::kLinkReply, &frame)) return kNoAnswer;
  quorvel::wire::LinkReply reply;
  return quorvel::wire::decodeFrame(frame, &reply) ? reply.status : kNoAnswer;
}

class ServiceManagerObjectsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.started()) << manager_.log();
    ASSERT_EQ(owner_.registerName(u"objects", kNamedId), quorvel::kOk);
    named_ = holder_.lookup(u"objects");
    ASSERT_NE(named_, 0u);
  }

  // The owner hands object `id` to the holder in a reply; its handle there.
  uint64_t handOver(uint64_t id) {
    Bytes reply;
    EXPECT_EQ(callServed(holder_, owner_, named_, {}, local(id), &reply), quorvel::kOk);
    return objectValue(reply, 5);
  }

  PrivateServiceManager manager_;
  RawWirePeer owner_{manager_.socketPath()};
  RawWirePeer holder_{manager_.socketPath()};
  uint64_t named_ = 0;
};

TEST_F(ServiceManagerObjectsE2e,
       AnObjectWrittenInAReplyIsCallableByItsReceiverAndComesHomeAsItsId) {
  const uint64_t passed = handOver(77);
  ASSERT_NE(passed, 0u);
  ASSERT_NE(passed, named_);
  // The holder calls it: the owner gets the call for its own id.
  Served served;
  EXPECT_EQ(callServed(holder_, owner_, passed, {}, {}, nullptr, &served), quorvel::kOk);
  EXPECT_EQ(served.objectId, 77u);
  // Passed back to the owner in a request, it arrives as tag 7 with its id.
  const Bytes number = {0x02, 5, 0, 0, 0};
  EXPECT_EQ(
      callServed(holder_, owner_, named_, join({number, handle(passed)}), {}, nullptr, &served),
      quorvel::kOk);
  EXPECT_EQ(served.parcel, join({number, local(77)}));
  // Written in a request to a third peer's object, it reaches that peer as a handle.
  RawWirePeer third(manager_.socketPath());
  ASSERT_EQ(third.registerName(u"third", 3), quorvel::kOk);
  EXPECT_EQ(
      callServed(holder_, third, holder_.lookup(u"third"), handle(passed), {}, nullptr, &served),
      quorvel::kOk);
  EXPECT_EQ(served.parcel, handle(passed));
}

TEST_F(ServiceManagerObjectsE2e, AGuessedHandleOfAnUnnamedObjectIsDeadToCallsAndBadInParcels) {
  const uint64_t passed = handOver(78);
  ASSERT_NE(passed, 0u);
  RawWirePeer stranger(manager_.socketPath());
  EXPECT_EQ(stranger.invoke(passed, 1, {}), quorvel::kDeadObject);
  EXPECT_EQ(stranger.invoke(passed + 1000, 1, {}), quorvel::kDeadObject);  // never was
  // Nothing reaches the service for a refused parcel.
  EXPECT_EQ(stranger.invoke(named_, 1, handle(passed)), quorvel::kBadValue);
  EXPECT_EQ(watchDeath(stranger, passed), quorvel::kDeadObject);
  // The same holds for a service's reply: the caller gets kBadValue.
  EXPECT_EQ(callServed(stranger, owner_, named_, {}, handle(passed + 1000)), quorvel::kOk);
  RawWirePeer third(manager_.socketPath());
  ASSERT_EQ(third.registerName(u"third", 3), quorvel::kOk);
  EXPECT_EQ(callServed(stranger, third, third.lookup(u"third"), {}, handle(passed)),
            quorvel::kBadValue);
}

TEST_F(ServiceManagerObjectsE2e, TheOwnerLearnsHowManyWritesWereSeenWhenTheLastReferenceGoes) {
  {
    SCOPED_TRACE("released");
    const uint64_t passed = handOver(80);
    EXPECT_EQ(handOver(80), passed);  // one handle per object, counted twice
    ASSERT_NE(holder_.sendFrame(FrameKind::kRelease, [&](auto& w) { w.u64(passed).u32(1); }), 0u);
    // Still held once: the call reaches the owner.
    EXPECT_EQ(callServed(holder_, owner_, passed, {}, {}), quorvel::kOk);
    ASSERT_NE(holder_.sendFrame(FrameKind::kRelease, [&](auto& w) { w.u64(passed).u32(5); }), 0u);
    Notice notice;
    ASSERT_TRUE(receiveNotice(owner_, FrameKind::kObjectUnreferenced, &notice));
    EXPECT_EQ(notice.value, 80u);
    EXPECT_EQ(notice.detail, 2);
    EXPECT_EQ(holder_.invoke(passed, 1, {}), quorvel::kDeadObject);
  }
  {
    SCOPED_TRACE("the holder disconnects");
    RawWirePeer leaving(manager_.socketPath());
    Bytes reply;
    ASSERT_EQ(callServed(leaving, owner_, named_, {}, local(81), &reply), quorvel::kOk);
    leaving.close();
    Notice notice;
    ASSERT_TRUE(receiveNotice(owner_, FrameKind::kObjectUnreferenced, &notice));
    EXPECT_EQ(notice.value, 81u);
    EXPECT_EQ(notice.detail, 1);
  }
}

TEST_F(ServiceManagerObjectsE2e, LinkedHoldersLearnWhyAnObjectEnded) {
  {
    SCOPED_TRACE("dropped by its owner");
    const uint64_t passed = handOver(90);
    ASSERT_EQ(watchDeath(holder_, passed), quorvel::kOk);
    ASSERT_NE(owner_.sendFrame(FrameKind::kDropObject, [](auto& w) { w.u64(90); }), 0u);
    Notice notice;
    ASSERT_TRUE(receiveNotice(holder_, FrameKind::kDeathNotice, &notice));
    EXPECT_EQ(notice.value, passed);
    EXPECT_EQ(notice.detail, quorvel::wire::kObjectDropped);
    EXPECT_EQ(holder_.invoke(passed, 1, {}), quorvel::kDeadObject);
  }
  {
    SCOPED_TRACE("its owner disconnects");
    const uint64_t passed = handOver(91);
    ASSERT_EQ(watchDeath(holder_, passed), quorvel::kOk);
    ASSERT_EQ(watchDeath(holder_, named_), quorvel::kOk);
    const auto closedAt = std::chrono::steady_clock::now();
    owner_.close();
    Notice first;
    Notice second;
    ASSERT_TRUE(receiveNotice(holder_, FrameKind::kDeathNotice, &first));
    ASSERT_TRUE(receiveNotice(holder_, FrameKind::kDeathNotice, &second));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(2));
    EXPECT_EQ(first.value + second.value, passed + named_);
    EXPECT_EQ(first.detail, quorvel::wire::kOwnerGone);
    EXPECT_EQ(second.detail, quorvel::wire::kOwnerGone);
  }
}

TEST(ServiceManagerObjectQuotas, RefusesAReplyWhoseReferencesPassItsCallersQuota) {
  ASSERT_EQ(::getuid(), 0u) << "needs root to act as another user";
  PrivateServiceManager manager({"--max-references-per-uid", "1"});
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer owner(manager.socketPath());
  ASSERT_EQ(owner.registerName(u"objects", kNamedId), quorvel::kOk);
  RawWirePeer caller(manager.socketPath(), kNobody);
  const uint64_t named = caller.lookup(u"objects");
  ASSERT_NE(named, 0u);
  EXPECT_EQ(callServed(caller, owner, named, {}, join({local(5), local(6)})),
            quorvel::kLimitReached);
  Bytes reply;
  EXPECT_EQ(callServed(caller, owner, named, {}, local(5), &reply), quorvel::kOk);
  EXPECT_NE(objectValue(reply, 5), 0u);
  // Root has no quota.
  RawWirePeer root(manager.socketPath());
  EXPECT_EQ(callServed(root, owner, named, {}, join({local(7), local(8)})), quorvel::kOk);
}

TEST(ServiceManagerObjectVersions, APeerBelowVersion4SeesNothingNew) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer old(manager.socketPath());
  uint32_t features = 0;
  ASSERT_EQ(old.helloWithVersion(quorvel::wire::kNameLostVersion, nullptr, &features),
            quorvel::kOk);
  EXPECT_NE(features & quorvel::wire::kFeatureObjects, 0u);
  ASSERT_EQ(old.registerName(u"old", 4), quorvel::kOk);
  RawWirePeer caller(manager.socketPath());
  const uint64_t oldHandle = caller.lookup(u"old");
  // Its own object comes back to it as the handle it knows, not as tag 7.
  Served served;
  EXPECT_EQ(callServed(caller, old, oldHandle, handle(oldHandle), {}, nullptr, &served),
            quorvel::kOk);
  EXPECT_EQ(served.parcel, handle(oldHandle));
  // Tag 7 from it fails the call; so does its reply.
  EXPECT_EQ(old.invoke(oldHandle, 1, local(3)), quorvel::kBadValue);
  EXPECT_EQ(callServed(caller, old, oldHandle, {}, local(3)), quorvel::kBadValue);
  // A frame of version 4 ends its connection.
  ASSERT_NE(old.sendFrame(FrameKind::kRelease, [](auto& w) { w.u64(1).u32(1); }), 0u);
  WireFrame goodbye;
  EXPECT_TRUE(old.receiveKind(FrameKind::kGoodbye, &goodbye));
}

// The daemon's size once it has given back the frames it freed, which it
// does at most once a second, when woken, and the buffers it keeps for large
// frames, which go 2-3 s after their last use: the least of a few looks, a
// second apart, so a loaded machine that delays either does not skew it.
int64_t trimmedResidentKiB(const PrivateServiceManager& manager, RawWirePeer& peer,
                           uint64_t named) {
  int64_t least = -1;
  for (int look = 0; look < 5; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(peer.lookup(u"objects"), named);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t now = residentKiB(manager.pid());
    if (least < 0 || now < least) least = now;
  }
  return least;
}

// The owner hands kReferences objects to a fresh holder in one reply; the
// daemon's growth while they are held, per reference. The holder then leaves,
// and the owner reads every notice that follows.
struct HoldingRound {
  int64_t heldKiB = -1;
  int64_t afterKiB = -1;
};

constexpr size_t kReferences = 100000;

HoldingRound holdAndDrop(const PrivateServiceManager& manager, RawWirePeer& owner, uint64_t named,
                         uint64_t firstId) {
  HoldingRound round;
  Bytes objects;
  objects.reserve(kReferences * 9);
  for (uint64_t id = firstId; id < firstId + kReferences; ++id) {
    const Bytes one = local(id);
    objects.insert(objects.end(), one.begin(), one.end());
  }
  {
    RawWirePeer holder(manager.socketPath());
    Bytes reply;
    if (callServed(holder, owner, named, {}, objects, &reply) != quorvel::kOk) return round;
    if (reply.size() != objects.size() || reply[0] != 5) return round;
    round.heldKiB = trimmedResidentKiB(manager, owner, named);
  }
  size_t notices = 0;
  WireFrame frame;
  while (notices < kReferences && owner.receiveKind(FrameKind::kObjectUnreferenced, &frame)) {
    ++notices;
  }
  if (notices != kReferences) return round;
  round.afterKiB = trimmedResidentKiB(manager, owner, named);
  return round;
}

TEST(ServiceManagerObjectMemory, AHundredThousandReferencesCostLittleAndAreGivenBack) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer owner(manager.socketPath());
  ASSERT_EQ(owner.registerName(u"objects", kNamedId), quorvel::kOk);
  RawWirePeer prober(manager.socketPath());
  const uint64_t named = prober.lookup(u"objects");
  // A first round warms the daemon's frame buffers and tables up.
  const HoldingRound warmUp = holdAndDrop(manager, owner, named, 100);
  ASSERT_GE(warmUp.afterKiB, 0);
  const HoldingRound measured = holdAndDrop(manager, owner, named, 1000000);
  ASSERT_GE(measured.afterKiB, 0);
  // Idle is the smaller of the two sizes after a round.
  const int64_t idleKiB = std::min(warmUp.afterKiB, measured.afterKiB);
  const double perReference =
      static_cast<double>(measured.heldKiB - idleKiB) * 1024.0 / kReferences;
  std::printf(
      "daemon memory per held reference (its object record included): %.0f bytes; "
      "idle %lld KiB, holding %lld KiB, after %lld KiB\n",
      perReference, static_cast<long long>(idleKiB), static_cast<long long>(measured.heldKiB),
      static_cast<long long>(measured.afterKiB));
  if (!kMemoryIsMeasurable) return;
  // About 93 bytes when measured; a node per entry would cost twice that.
  EXPECT_LT(perReference, 128.0);
  // Back to idle, within a tenth of what holding took.
  EXPECT_LE(measured.afterKiB - idleKiB, (measured.heldKiB - idleKiB) / 10);
}

}  // namespace
}  // namespace tolvane::testing
