/*
 * Exercises ObjectTable through greeted connections: records made by names or writes, references
 * and their release, death links, owner drops and closes. Each test checks the queued notices,
 * their order and the per-user counters. The fixture greets three connections at the objects
 * version and one below it. It builds its table with small quotas so that limits are reached with
 * a few calls. passToHolder writes an object once, gives the holder one reference and settles,
 * leaving a held, unnamed record.
 */
#include "service_manager/object_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/object_frames.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

constexpr ConnectionId kOwner = 1;
constexpr ConnectionId kHolder = 2;
constexpr ConnectionId kStranger = 3;
constexpr ConnectionId kOldOwner = 4;  // greeted below the objects version
constexpr uid_t kOwnerUid = 1000;
constexpr uid_t kHolderUid = 1001;
constexpr uid_t kStrangerUid = 1002;

using Kind = ObjectNotice::Kind;

ObjectNotice unreferenced(ConnectionId to, uint64_t id, uint32_t seen) {
  return {Kind::kUnreferenced, to, id, seen};
}
ObjectNotice death(ConnectionId to, uint64_t handle, int32_t reason) {
  return {Kind::kDeath, to, handle, static_cast<uint32_t>(reason)};
}

class ObjectTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.connectionGreeted(kOwner, kOwnerUid, wire::kObjectsVersion);
    table_.connectionGreeted(kHolder, kHolderUid, wire::kObjectsVersion);
    table_.connectionGreeted(kStranger, kStrangerUid, wire::kObjectsVersion);
    // Same user as kOwner, but its lower version means it gets no unreferenced notices.
    table_.connectionGreeted(kOldOwner, kOwnerUid, wire::kNameLostVersion);
  }

  // (owner, 7) written once and delivered to the holder.
  uint64_t passToHolder(ConnectionId owner = kOwner) {
    const uint64_t handle = table_.noteWrite({owner, 7});
    table_.addReference(kHolder, handle);
    table_.settle();
    return handle;
  }

  // Three references and two death links per user.
  ObjectTable table_{ObjectLimits{3, 2}};
};

TEST_F(ObjectTableTest, ForgetsARecordWhenItsLastNameAndReferenceAreGoneAndReportsEveryWrite) {
  struct Case {
    const char* what;
    bool named;
    int references;  // delivered to the holder
    int writes;      // tag-7 writes read from the owner
  };
  const Case cases[] = {
      {"a write delivered nowhere", false, 0, 1},
      {"one reference", false, 1, 1},
      {"references counted per delivery", false, 3, 2},
      {"a name outliving the reference", true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectTable table;
    table.connectionGreeted(kOwner, kOwnerUid, wire::kObjectsVersion);
    table.connectionGreeted(kHolder, kHolderUid, wire::kObjectsVersion);
    // A named record exists without a write; an unnamed one is made by its first write.
    const uint64_t handle = c.named ? table.nameAdded({kOwner, 7}) : table.noteWrite({kOwner, 7});
    // The unnamed case's first write was made above, so its loop starts at 1; the named case makes
    // all its writes here.
    for (int write = c.named ? 0 : 1; write < c.writes; ++write) table.noteWrite({kOwner, 7});
    for (int i = 0; i < c.references; ++i) table.addReference(kHolder, handle);
    table.settle();
    if (c.references == 0) {
      // With nobody holding it, settle() forgets the single-write record and reports 1 write.
      EXPECT_EQ(table.find(handle), nullptr);
      EXPECT_EQ(table.takeNotices(), std::vector{unreferenced(kOwner, 7, 1)});
      continue;
    }
    ASSERT_NE(table.find(handle), nullptr);
    EXPECT_EQ(table.handleOf({kOwner, 7}), handle);
    // Releasing all but one keeps the holder's entry alive; in the three-reference case, 2 of 3
    // go.
    table.release(kHolder, handle, static_cast<uint32_t>(c.references - 1));
    EXPECT_TRUE(table.holdsReference(kHolder, handle));
    table.release(kHolder, handle, 1000);  // more than held: clamped
    EXPECT_FALSE(table.holdsReference(kHolder, handle));
    EXPECT_EQ(table.referencesOfUid(kHolderUid), 0u);
    if (c.named) {
      // A name keeps the record, so nothing is queued until namesGone.
      EXPECT_FALSE(table.hasNotices());
      table.namesGone(handle);
    }
    EXPECT_EQ(table.find(handle), nullptr);
    EXPECT_EQ(table.handleOf({kOwner, 7}), 0u);
    EXPECT_EQ(table.takeNotices(),
              std::vector{unreferenced(kOwner, 7, static_cast<uint32_t>(c.writes))});
  }
}

TEST_F(ObjectTableTest, TellsOnlyOwnersThatGreetedWithObjectsAndNeverReusesAHandle) {
  const uint64_t first = passToHolder(kOldOwner);
  // The release forgets the record, but the old owner's version means no notice.
  table_.release(kHolder, first, 1);
  EXPECT_FALSE(table_.hasNotices());
  const uint64_t second = passToHolder(kOldOwner);
  // A new record for the same (owner, id) gets a larger handle.
  EXPECT_GT(second, first);
}

TEST_F(ObjectTableTest, LetsTheNamedTheOwnerAndHoldersUseAnObjectAndNoOneElse) {
  const uint64_t held = passToHolder();
  ASSERT_EQ(table_.link(kHolder, held), kOk);
  const uint64_t named = table_.nameAdded({kOwner, 8});
  struct Case {
    ConnectionId who;
    uint64_t handle;
    bool allowed;
  };
  // 999 was never handed out and 0 is never a handle, so neither is usable.
  const Case cases[] = {
      {kOwner, held, true},     {kHolder, held, true},   {kStranger, held, false},
      {kStranger, named, true}, {kStranger, 999, false}, {kOwner, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_.mayUse(c.who, c.handle), c.allowed) << c.who << " " << c.handle;
  }
  // A link does not keep an object: its last reference going ends it.
  table_.release(kHolder, held, 1);
  EXPECT_FALSE(table_.mayUse(kHolder, held));
  // The death notice comes first because forget queues link notices before the owner's one.
  EXPECT_EQ(table_.takeNotices(),
            (std::vector{death(kHolder, held, wire::kObjectDropped), unreferenced(kOwner, 7, 1)}));
}

TEST_F(ObjectTableTest, SendsDeathNoticesToLinkedHoldersWithTheReason) {
  {
    SCOPED_TRACE("the owner drops it");
    const uint64_t handle = passToHolder();
    ASSERT_EQ(table_.link(kHolder, handle), kOk);
    ASSERT_EQ(table_.link(kHolder, handle), kOk);  // still one link
    // Dropping a held object also removes the holder's reference entry, so its quota and
    // involves() read zero.
    table_.drop(kOwner, 7);
    EXPECT_EQ(table_.find(handle), nullptr);
    EXPECT_EQ(table_.takeNotices(), (std::vector{death(kHolder, handle, wire::kObjectDropped),
                                                 unreferenced(kOwner, 7, 1)}));
    EXPECT_EQ(table_.referencesOfUid(kHolderUid), 0u);
    EXPECT_EQ(table_.linksOfUid(kHolderUid), 0u);
    EXPECT_FALSE(table_.involves(kHolder));
  }
  {
    SCOPED_TRACE("the owner goes");
    const uint64_t handle = passToHolder();
    ASSERT_EQ(table_.link(kHolder, handle), kOk);
    // The owner closing counts as ownerGone, so only the linked holder is told, with kOwnerGone.
    table_.connectionClosed(kOwner);
    EXPECT_EQ(table_.takeNotices(), std::vector{death(kHolder, handle, wire::kOwnerGone)});
    EXPECT_EQ(table_.referencesOfUid(kHolderUid), 0u);
    EXPECT_FALSE(table_.involves(kHolder));
  }
  {
    SCOPED_TRACE("an unlinked holder hears nothing");
    // The close above removed kOwner's entry, so it greets again before owning anything.
    table_.connectionGreeted(kOwner, kOwnerUid, wire::kObjectsVersion);
    const uint64_t handle = passToHolder();
    ASSERT_EQ(table_.link(kHolder, handle), kOk);
    table_.unlink(kHolder, handle);
    table_.drop(kOwner, 7);
    EXPECT_EQ(table_.takeNotices(), std::vector{unreferenced(kOwner, 7, 1)});
  }
  {
    SCOPED_TRACE("a named object is not dropped but dies with its last name");
    const uint64_t handle = table_.nameAdded({kOwner, 8});
    ASSERT_EQ(table_.link(kStranger, handle), kOk);
    // The drop is ignored while the object has a name.
    table_.drop(kOwner, 8);
    EXPECT_NE(table_.find(handle), nullptr);
    table_.namesGone(handle);
    EXPECT_EQ(table_.takeNotices(), std::vector{death(kStranger, handle, wire::kObjectDropped)});
    // After namesGone the handle is unknown, so linking to it is refused.
    EXPECT_EQ(table_.link(kStranger, handle), kDeadObject);
  }
}

TEST_F(ObjectTableTest, AHolderClosingReleasesEverythingItHeld) {
  const uint64_t handle = passToHolder();
  table_.addReference(kHolder, handle);
  ASSERT_EQ(table_.link(kHolder, handle), kOk);
  // Two counts and a link are all cleared by the close; the unlink comes first, so the holder gets
  // no death notice.
  table_.connectionClosed(kHolder);
  EXPECT_EQ(table_.find(handle), nullptr);
  EXPECT_EQ(table_.takeNotices(), std::vector{unreferenced(kOwner, 7, 1)});
  EXPECT_EQ(table_.referencesOfUid(kHolderUid), 0u);
  EXPECT_EQ(table_.linksOfUid(kHolderUid), 0u);
}

TEST_F(ObjectTableTest, CountsQuotasPerUserAndNotForRoot) {
  // Three references per user (two connections of one user share them).
  table_.connectionGreeted(6, kHolderUid, wire::kObjectsVersion);
  for (uint64_t id = 1; id <= 2; ++id) table_.addReference(kHolder, table_.noteWrite({kOwner, id}));
  // Connection 6 shares kHolderUid, so its one reference brings the user's count to 2 + 1 = 3.
  table_.addReference(6, table_.noteWrite({kOwner, 3}));
  EXPECT_EQ(table_.referencesOfUid(kHolderUid), 3u);
  EXPECT_TRUE(table_.referencesFit(kHolder, 0));
  EXPECT_FALSE(table_.referencesFit(kHolder, 1));
  // kStranger's user holds none, so exactly 3 fit and 4 do not.
  EXPECT_TRUE(table_.referencesFit(kStranger, 3));
  EXPECT_FALSE(table_.referencesFit(kStranger, 4));
  table_.connectionGreeted(7, 0, wire::kObjectsVersion);
  // Root's connection fits any number.
  EXPECT_TRUE(table_.referencesFit(7, 1000));
  // Two links per user.
  const uint64_t named = table_.nameAdded({kOwner, 9});
  const uint64_t other = table_.nameAdded({kOwner, 10});
  const uint64_t third = table_.nameAdded({kOwner, 11});
  EXPECT_EQ(table_.link(kStranger, named), kOk);
  EXPECT_EQ(table_.link(kStranger, other), kOk);
  // kStranger's user already has two links, the quota set by the fixture.
  EXPECT_EQ(table_.link(kStranger, third), kLimitReached);
  // Root is not held to the link quota.
  EXPECT_EQ(table_.link(7, third), kOk);
  table_.unlink(kStranger, named);
  // Unlinking frees the user's slot for another link.
  EXPECT_EQ(table_.link(kStranger, third), kOk);
}

}  // namespace
}  // namespace quorvel::manager
