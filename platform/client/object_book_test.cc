/*
 * Unit tests for ObjectBook using two minimal binders: Local reports a local object id and Remote
 * reports a handle. Parcels are built with writeStrongBinder or writeObjectHandle. decodedCopy
 * re-decodes them so the items arrive without objects behind them, and adopt has to supply those
 * objects. The tests cover counting writes in flight, pinning, one proxy per handle with its
 * reference count, and watchers being told exactly once.
 */
#include "client/object_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/parcel_access.h"
#include "testing/death_log.h"

namespace quorvel {
namespace {

// Its id is the key used by pin, noteSent and localObject.
class Local : public IBinder {
 public:
  explicit Local(uint64_t id) : id_(id) {}
  StatusCode invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return kOk; }
  uint64_t localObjectId() const override { return id_; }

 private:
  uint64_t id_;
};

// The proxy type the tests' ProxyMaker builds for a handle.
class Remote : public IBinder {
 public:
  explicit Remote(uint64_t handle) : handle_(handle) {}
  StatusCode invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return kOk; }
  uint64_t handle() const override { return handle_; }

 private:
  uint64_t handle_;
};

// The same items, as bytes that arrived: no objects behind them yet.
Parcel decodedCopy(const Parcel& parcel) {
  Parcel copy;
  // Decoding the parcel's own encoding is expected to succeed.
  EXPECT_EQ(copy.decode(parcel.encoded().data(), parcel.encoded().size()), kOk);
  return copy;
}

// Writes one item per element, so repeating an object repeats its write.
Parcel carrying(const std::vector<sp<IBinder>>& objects) {
  Parcel parcel;
  for (const sp<IBinder>& object : objects) EXPECT_EQ(parcel.writeStrongBinder(object), kOk);
  return parcel;
}

TEST(ObjectBook, KeepsASentObjectUntilTheManagerHasSeenEveryWrite) {
  ObjectBook book;
  const sp<IBinder> session = makeStrong<Local>(5);
  // Together with the next parcel, three writes of id 5 are in flight.
  book.noteSent(carrying({session, session}));  // two writes in one parcel
  book.noteSent(carrying({session}));
  EXPECT_EQ(book.localObject(5), session);
  // The manager let go after two writes; the third is still on its way.
  EXPECT_EQ(book.noteUnreferenced(5, 2), nullptr);
  EXPECT_EQ(book.localObject(5), session);
  // 1 − 1 = 0, so the object is returned and dropped from the sent records.
  EXPECT_EQ(book.noteUnreferenced(5, 1), session);
  EXPECT_EQ(book.localObject(5), nullptr);
  EXPECT_EQ(book.noteUnreferenced(5, 1), nullptr);  // a stale notice changes nothing
}

TEST(ObjectBook, APinnedObjectStaysReachableWhateverTheParcelsDo) {
  ObjectBook book;
  const sp<IBinder> named = makeStrong<Local>(3);
  book.pin(named);
  book.noteSent(carrying({named}));
  // Every write has been seen, so the object is returned, yet the pin alone keeps it reachable.
  EXPECT_EQ(book.noteUnreferenced(3, 1), named);
  EXPECT_EQ(book.localObject(3), named);
  book.unpin(3);
  EXPECT_EQ(book.localObject(3), nullptr);
}

TEST(ObjectBook, CountsEachDeliveredHandleOnceProxyPerHandle) {
  ObjectBook book;
  const sp<IBinder> own = makeStrong<Local>(8);
  book.pin(own);
  int made = 0;
  const ObjectBook::ProxyMaker maker = [&](uint64_t handle) {
    ++made;
    return sp<IBinder>(new Remote(handle));
  };
  // As the manager delivers them: handle 40 twice, our own object by id.
  Parcel received;
  // Handle 40 is delivered twice; handle 0 and this process's own object follow.
  ASSERT_EQ(received.writeObjectHandle(40), kOk);
  ASSERT_EQ(received.writeObjectHandle(40), kOk);
  ASSERT_EQ(received.writeObjectHandle(0), kOk);
  ASSERT_EQ(received.writeStrongBinder(own), kOk);
  Parcel delivered = decodedCopy(received);
  book.adopt(&delivered, maker);
  sp<IBinder> first;
  sp<IBinder> second;
  sp<IBinder> none;
  sp<IBinder> mine;
  ASSERT_EQ(delivered.readStrongBinder(&first), kOk);
  ASSERT_EQ(delivered.readStrongBinder(&second), kOk);
  ASSERT_EQ(delivered.readStrongBinder(&none), kOk);
  ASSERT_EQ(delivered.readStrongBinder(&mine), kOk);
  // Two deliveries of handle 40 share one proxy.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first, second);
  // The item written for handle 0 reads back as null.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(mine, own);
  // A lookup gives the same object without a reference to give back.
  EXPECT_EQ(book.proxyFor(40, false, maker), first);
  bool linked = true;
  // Both parcel deliveries were counted; the lookup above added nothing.
  EXPECT_EQ(book.proxyGone(40, &linked), 2u);
  EXPECT_FALSE(linked);
  EXPECT_EQ(book.proxyGone(40, &linked), 0u);  // gone already
}

TEST(ObjectBook, TellsEachLinkedWatcherOnceWhyItsObjectDied) {
  ObjectBook book;
  const ObjectBook::ProxyMaker maker = [](uint64_t handle) {
    return sp<IBinder>(new Remote(handle));
  };
  // Both handles get proxies, and a and b keep them alive so objectDied finds them.
  const sp<IBinder> a = book.proxyFor(1, true, maker);
  const sp<IBinder> b = book.proxyFor(2, true, maker);
  const auto recorder = makeStrong<testing::DeathLog>();
  bool first = false;
  EXPECT_TRUE(book.link(1, recorder, &first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(book.link(1, recorder, &first));  // linked once
  EXPECT_TRUE(book.link(2, recorder, &first));
  EXPECT_TRUE(first);
  book.objectDied(1, DeathReason::kOwnerGone);
  // The first call emptied handle 1's list, so this one finds nobody.
  book.objectDied(1, DeathReason::kOwnerGone);  // told once
  // Only handle 2 still has its watcher, so the first call tells it and the second finds none.
  book.connectionLost();
  book.connectionLost();
  // One record from objectDied for handle 1, then one from connectionLost for handle 2, in that
  // order.
  EXPECT_EQ(recorder->deaths, (std::vector<std::string>{"1:1", "2:3"}));
  bool last = false;
  EXPECT_FALSE(book.unlink(2, recorder, &last));  // told, so no longer linked
}

}  // namespace
}  // namespace quorvel
