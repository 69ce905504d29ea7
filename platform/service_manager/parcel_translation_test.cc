/*
 * Drives ParcelTranslation against a real ObjectTable holding five peers: an owner, a holder of
 * one of its objects, a stranger, a peer greeted below kObjectsVersion and one whose user's quota
 * is spent. Each case translates a parcel built from item helpers and checks the bytes and
 * references that follow.
 */
#include "service_manager/parcel_translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "testing/object_items.h"
#include "wire/object_frames.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr ConnectionId kOwner = 1;   // owns object 9 (unnamed) and 8 (named)
constexpr ConnectionId kHolder = 2;  // holds a reference to object 9
constexpr ConnectionId kStranger = 3;
constexpr ConnectionId kOldPeer = 4;   // greeted with version 3
constexpr ConnectionId kFullUser = 5;  // its user has no references left
constexpr uint64_t kUnknownHandle = 999;

Bytes local(uint64_t id) { return quorvel::testing::localObjectItem(id); }
Bytes handle(uint64_t value) { return quorvel::testing::handleItem(value); }
Bytes join(std::initializer_list<Bytes> pieces) { return quorvel::testing::joinItems(pieces); }

class ParcelTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    objects_.connectionGreeted(kOwner, 1000, wire::kObjectsVersion);
    objects_.connectionGreeted(kHolder, 1001, wire::kObjectsVersion);
    objects_.connectionGreeted(kStranger, 1002, wire::kObjectsVersion);
    objects_.connectionGreeted(kOldPeer, 1003, wire::kNameLostVersion);
    objects_.connectionGreeted(kFullUser, 1004, wire::kObjectsVersion);
    // Object 9 gets its handle from a noted write and a reference from kHolder, so the holder may
    // pass it and the stranger may not.
    held_ = objects_.noteWrite({kOwner, 9});
    objects_.addReference(kHolder, held_);
    // Object 8 gets its handle through a name, which lets any writer pass it, as the named-object
    // case shows.
    named_ = objects_.nameAdded({kOwner, 8});
    // Spends kFullUser's allowance on object 50's handle, so any delivery that would add one more
    // reference to it fails.
    objects_.addReference(kFullUser, objects_.noteWrite({kOwner, 50}));
    objects_.settle();
    (void)objects_.takeNotices();
  }

  ObjectTable objects_{ObjectLimits{1, 1}};
  uint64_t held_ = 0;
  uint64_t named_ = 0;
};

TEST_F(ParcelTranslationTest, RewritesEachObjectForItsReceiverAndCountsItsReferences) {
  struct Case {
    const char* what;
    ConnectionId writer;
    ConnectionId receiver;
    Bytes parcel;
    Bytes expected;       // as the receiver gets it
    uint64_t referenced;  // the handle the receiver holds afterwards; 0: none
  };
  const Bytes number = {0x02, 1, 0, 0, 0};  // an i32 beside the objects
  // A handle reaches anyone but its owner as a handle plus a reference, a gone handle or 0 passes
  // untouched, and the malformed byte 0x09 stops the walk, so local(0) behind it is never refused.
  const Case cases[] = {
      {"the owner's object to another", kOwner, kStranger, join({number, local(9)}),
       join({number, handle(held_)}), held_},
      {"the owner's object back to itself", kOwner, kOwner, local(9), local(9), 0},
      {"a held handle back to its owner", kHolder, kOwner, handle(held_), local(9), 0},
      {"a held handle to a peer below version 4", kHolder, kOldPeer, handle(held_), handle(held_),
       held_},
      {"a named object by anyone", kStranger, kOldPeer, handle(named_), handle(named_), named_},
      {"a handle whose object is gone, unchanged", kStranger, kOldPeer, handle(kUnknownHandle),
       handle(kUnknownHandle), 0},
      {"null", kStranger, kOldPeer, handle(0), handle(0), 0},
      {"nothing read past damage", kStranger, kOldPeer, join({Bytes{0x09}, local(0)}),
       join({Bytes{0x09}, local(0)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParcelTranslation translation(objects_, c.writer, c.parcel.data(), c.parcel.size());
    ASSERT_EQ(translation.status(), kOk);
    Bytes delivered = c.parcel;
    ASSERT_EQ(translation.deliver(c.receiver, delivered.data()), kOk);
    EXPECT_EQ(delivered, c.expected);
    // The receiver must hold exactly the case's handle and no other; a referenced value of 0 means
    // it holds none.
    for (const uint64_t some : {held_, named_, kUnknownHandle}) {
      EXPECT_EQ(objects_.holdsReference(c.receiver, some), some == c.referenced && some != 0)
          << some;
    }
    // Releasing and settling returns the table to its setup state, so no reference carries into
    // the next case.
    if (c.referenced != 0) objects_.release(c.receiver, c.referenced, 1);
    EXPECT_FALSE(objects_.holdsReference(c.receiver, c.referenced));
    objects_.settle();
  }
}

TEST_F(ParcelTranslationTest, RefusesWhatTheWriterMayNotPassAndStillCountsItsWrites) {
  struct Case {
    const char* what;
    ConnectionId writer;
    Bytes parcel;
    std::vector<ObjectNotice> notices;  // after settling
  };
  // In the third case handle(999) is skipped as gone and handle(held_) fails, yet both local(20)
  // writes and the local(21) write are still counted, giving the 2 and 1 in the notices.
  const Case cases[] = {
      {"a guessed handle of an unnamed object", kStranger, handle(held_), {}},
      {"a local object from a peer below version 4", kOldPeer, local(3), {}},
      {"every write counted around a bad item",
       kStranger,
       join({local(20), handle(999), handle(held_), local(21), local(20)}),
       {{ObjectNotice::Kind::kUnreferenced, kStranger, 20, 2},
        {ObjectNotice::Kind::kUnreferenced, kStranger, 21, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParcelTranslation translation(objects_, c.writer, c.parcel.data(), c.parcel.size());
    EXPECT_EQ(translation.status(), kBadValue);
    objects_.settle();
    std::vector<ObjectNotice> notices = objects_.takeNotices();
    std::sort(notices.begin(), notices.end(),
              [](const ObjectNotice& a, const ObjectNotice& b) { return a.value < b.value; });
    EXPECT_EQ(notices, c.notices);
  }
  // Monitors still see a refused parcel's own objects as handles.
  const Bytes parcel = join({local(30), handle(held_)});
  // Here local(30) is recorded before the failure, so neutralCopy() turns it into its handle,
  // while the refused handle(held_) is not recorded and stays as it was.
  const ParcelTranslation refused(objects_, kStranger, parcel.data(), parcel.size());
  EXPECT_EQ(refused.status(), kBadValue);
  EXPECT_EQ(refused.neutralCopy(parcel.data(), parcel.size()),
            join({handle(objects_.handleOf({kStranger, 30})), handle(held_)}));
}

TEST_F(ParcelTranslationTest, AddsNothingWhenTheReceiversUserHasNoRoomAndShowsMonitorsHandles) {
  const Bytes parcel = join({local(9), local(10), handle(held_)});
  ParcelTranslation translation(objects_, kOwner, parcel.data(), parcel.size());
  ASSERT_EQ(translation.status(), kOk);
  const uint64_t fresh = objects_.handleOf({kOwner, 10});
  EXPECT_EQ(translation.neutralCopy(parcel.data(), parcel.size()),
            join({handle(held_), handle(fresh), handle(held_)}));
  // Its user's one reference is in use already.
  Bytes delivered = parcel;
  // kFullUser would need references for held_ and for the fresh handle; with no room, nothing is
  // rewritten and no reference is added.
  EXPECT_EQ(translation.deliver(kFullUser, delivered.data()), kLimitReached);
  EXPECT_EQ(delivered, parcel);
  EXPECT_FALSE(objects_.holdsReference(kFullUser, held_));
  // For kOwner every item is one of its own objects, so all three return as tag 7 and no reference
  // is needed.
  EXPECT_EQ(translation.deliver(kOwner, delivered.data()), kOk);
  EXPECT_EQ(delivered, join({local(9), local(10), local(9)}));
  // No reference to object 10's handle was taken, so settle() forgets it.
  objects_.settle();
  EXPECT_EQ(objects_.find(fresh), nullptr);
}

}  // namespace
}  // namespace quorvel::manager
