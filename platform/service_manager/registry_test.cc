/*
 * Exercises Registry through its public calls only, each test on a fresh instance built from
 * NameLimits given in the order perConnection, perUid, total. The cases cover lookup and resolve,
 * and how an object's name count, first name and class counts follow registrations, moves and
 * takeovers. They also cover the rules for taking a live name, name and id validation, each of the
 * three caps and root's place in them, handle lifetime, bulk removal of a connection's names and
 * the code-unit order of the visitors. No ObjectTable is attached, so handles come from the
 * registry's own counter.
 */
#include "service_manager/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::manager {
namespace {

// Connection ids and uids are separate spaces. Some tests pair kBob with kAliceUid to model one
// user on two connections, and kRootPeer always registers as uid 0.
constexpr ConnectionId kAlice = 20;
constexpr ConnectionId kBob = 21;
constexpr ConnectionId kRootPeer = 22;
constexpr uid_t kAliceUid = 1000;
constexpr uid_t kBobUid = 1001;

std::vector<std::u16string> allNames(const Registry& registry) {
  std::vector<std::u16string> names;
  // The empty string is never a valid name, so visiting after it yields every name.
  registry.visitNamesAfter(u"", [&](std::u16string_view name) {
    names.emplace_back(name);
    return true;
  });
  return names;
}

TEST(Registry, LooksUpARegisteredNameAndAnswersZeroForAnUnknownOne) {
  // Only perConnection is set; the per-uid and daemon-wide caps stay SIZE_MAX.
  Registry registry(NameLimits{16});
  ASSERT_EQ(registry.registerName(u"alpha", kAlice, kAliceUid, 7).status, kOk);
  const uint64_t handle = registry.lookup(u"alpha");
  EXPECT_NE(handle, 0u);
  ObjectAddress address;
  ASSERT_TRUE(registry.resolve(handle, &address));
  EXPECT_EQ(address, (ObjectAddress{kAlice, 7}));
  EXPECT_EQ(registry.lookup(u"beta"), 0u);
  // 0 is never a handle from the registry's counter, which starts at 1.
  EXPECT_FALSE(registry.resolve(0, &address));
}

TEST(Registry, GivesTheNamesOfAHandlesObjectAsTheyComeAndGo) {
  Registry registry(NameLimits{16});
  ASSERT_EQ(registry.registerName(u"alpha", kAlice, kAliceUid, 7).status, kOk);
  ASSERT_EQ(registry.registerName(u"beta", kAlice, kAliceUid, 7).status, kOk);
  // Registered again for the object it already names: still one name.
  ASSERT_EQ(registry.registerName(u"alpha", kAlice, kAliceUid, 7).status, kOk);
  const uint64_t handle = registry.lookup(u"alpha");
  const auto naming = [&](uint64_t of) {
    const std::optional<HandleNaming> found = registry.namingOfHandle(of);
    return found ? std::pair(found->count, std::u16string(found->first))
                 : std::pair(size_t{0}, std::u16string(u"(unknown)"));
  };
  // Registering alpha again cleared the cached first in forgetName, so this call finds alpha again
  // by walking Alice's names.
  EXPECT_EQ(naming(handle), std::pair(size_t{2}, std::u16string(u"alpha")));
  // A smaller name becomes the first; the first leaving hands over to the next.
  ASSERT_EQ(registry.registerName(u"aardvark", kAlice, kAliceUid, 7).status, kOk);
  // aardvark sorts before the cached alpha, so registerName makes it the first at once.
  EXPECT_EQ(naming(handle), std::pair(size_t{3}, std::u16string(u"aardvark")));
  ASSERT_TRUE(registry.removeName(u"aardvark", kAlice));
  // Moved to another object, the name leaves the first one.
  ASSERT_EQ(registry.registerName(u"alpha", kAlice, kAliceUid, 8).status, kOk);
  // After aardvark's removal and alpha's move to object 8, object 7 keeps only beta. The walk over
  // Alice's names skips alpha, which now maps to another object.
  EXPECT_EQ(naming(handle), std::pair(size_t{1}, std::u16string(u"beta")));
  // The new object's only name is its first.
  EXPECT_EQ(naming(registry.lookup(u"alpha")), std::pair(size_t{1}, std::u16string(u"alpha")));
  registry.removeOwner(kAlice);
  // With its last name gone the handle is unknown, which the helper shows as count 0.
  EXPECT_EQ(naming(handle), std::pair(size_t{0}, std::u16string(u"(unknown)")));
}

TEST(Registry, CountsTheClassesOfAHandlesNamesAsTheyComeGoAndAreSortedAgain) {
  Registry registry(NameLimits{16});
  // A name's class: its first letter, until the classifier changes.
  registry.classifyNames([](const std::u16string& name) { return uint32_t{name[0]}; });
  ASSERT_EQ(registry.registerName(u"alpha", kAlice, kAliceUid, 7).status, kOk);
  ASSERT_EQ(registry.registerName(u"apple", kAlice, kAliceUid, 7).status, kOk);
  ASSERT_EQ(registry.registerName(u"beta", kAlice, kAliceUid, 7).status, kOk);
  ASSERT_EQ(registry.registerName(u"alpha", kAlice, kAliceUid, 7).status, kOk);  // again
  const uint64_t handle = registry.lookup(u"alpha");
  ASSERT_NE(registry.classesOfHandle(handle), nullptr);
  // alpha is counted once although registered twice: the second registration added and removed one
  // count in class 'a'.
  EXPECT_EQ(*registry.classesOfHandle(handle), (NameClassCounts{{u'a', 2}, {u'b', 1}}));
  // Moved to another object, and taken over by another connection.
  ASSERT_EQ(registry.registerName(u"beta", kAlice, kAliceUid, 8).status, kOk);
  ASSERT_EQ(registry.registerName(u"apple", kBob, kBobUid, 9, Replacement::kPermitted).status, kOk);
  // beta's move took class 'b' to object 8, and Bob's takeover of apple took one 'a' to his object
  // 9.
  EXPECT_EQ(*registry.classesOfHandle(handle), (NameClassCounts{{u'a', 1}}));
  EXPECT_EQ(*registry.classesOfHandle(registry.lookup(u"beta")), (NameClassCounts{{u'b', 1}}));
  // Sorted again by length, names already registered and names to come.
  registry.classifyNames([](const std::u16string& name) { return uint32_t(name.size()); });
  ASSERT_EQ(registry.registerName(u"omega", kAlice, kAliceUid, 7).status, kOk);
  // Reclassifying recounts the names already registered: alpha and omega, both five units long,
  // now share class 5 on object 7.
  EXPECT_EQ(*registry.classesOfHandle(handle), (NameClassCounts{{5, 2}}));
  EXPECT_EQ(*registry.classesOfHandle(registry.lookup(u"apple")), (NameClassCounts{{5, 1}}));
  registry.removeOwner(kAlice);
  // With Alice's names gone, the record and its class counts go too.
  EXPECT_EQ(registry.classesOfHandle(handle), nullptr);
}

TEST(Registry, NeverGivesALiveNameToAnotherConnectionUnlessReplacementIsPermitted) {
  struct Case {
    const char* what;
    ConnectionId newcomer;
    uid_t newcomerUid;
    Replacement replacement;
    StatusCode expected;
  };
  // Permitted and forbidden stand for what the dispatcher decided (the policy's answer).
  const Case cases[] = {
      {"the holder itself", kAlice, kAliceUid, Replacement::kNotAsked, kOk},
      {"the holder itself, asking", kAlice, kAliceUid, Replacement::kForbidden, kOk},
      {"another connection, not asking", kBob, kAliceUid, Replacement::kNotAsked,
       kPermissionDenied},
      {"another connection, forbidden", kBob, kBobUid, Replacement::kForbidden, kPermissionDenied},
      {"another connection, permitted", kBob, kBobUid, Replacement::kPermitted, kOk},
      {"root, not asking", kRootPeer, 0, Replacement::kNotAsked, kPermissionDenied},
  };
  // The holder's own registration succeeds whatever replacement says. Another connection is
  // refused unless permitted, even when it shares the holder's uid, and uid 0 gets no exemption.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A fresh registry per case, with Alice holding alpha on object 7, so every case starts from
    // the same holder.
    Registry registry(NameLimits{16});
    ASSERT_EQ(registry.registerName(u"alpha", kAlice, kAliceUid, 7).status, kOk);
    const RegisterOutcome outcome =
        registry.registerName(u"alpha", test.newcomer, test.newcomerUid, 9, test.replacement);
    EXPECT_EQ(outcome.status, test.expected);
    ObjectAddress address;
    ASSERT_TRUE(registry.resolve(registry.lookup(u"alpha"), &address));
    // A refused request must leave the mapping, the object id and the holder uid untouched.
    const ConnectionId expectedOwner = test.expected == kOk ? test.newcomer : kAlice;
    EXPECT_EQ(address.owner, expectedOwner);
    EXPECT_EQ(address.objectId, test.expected == kOk ? 9u : 7u);
    EXPECT_EQ(registry.holderUid(u"alpha"), test.expected == kOk ? test.newcomerUid : kAliceUid);
    // hadHolder is set whenever another connection held the name, refused or not, and never for
    // the holder itself.
    EXPECT_EQ(outcome.hadHolder, test.newcomer != kAlice);
    if (outcome.hadHolder) {
      EXPECT_EQ(outcome.holder, kAlice);
      EXPECT_EQ(outcome.holderUid, kAliceUid);
    }
  }
}

TEST(Registry, HasNoHolderForANameNobodyRegistered) {
  EXPECT_EQ(Registry(NameLimits{16}).holderUid(u"alpha"), std::nullopt);
}

TEST(Registry, ValidatesNamesAndObjectIds) {
  struct Case {
    std::u16string name;
    uint64_t objectId;
    StatusCode expected;
  };
  // 255 units is the longest name accepted; one more unit is refused.
  const std::u16string longest(255, u'n');
  const Case cases[] = {
      {u"", 1, kBadValue},
      {longest, 1, kOk},
      {longest + u"n", 1, kBadValue},
      {std::u16string(u"a\0b", 3), 1, kBadValue},
      {std::u16string(1, char16_t{0}), 1, kBadValue},
      {u"\xffff odd but allowed", 1, kOk},
      {u"\xd800 unpaired", 1, kBadValue},
      {u"fine", 0, kBadValue},
  };
  for (const Case& test : cases) {
    // Prints the size rather than the name, which may hold NUL or surrogates.
    SCOPED_TRACE(testing::PrintToString(test.name.size()));
    Registry registry(NameLimits{16});
    EXPECT_EQ(registry.registerName(test.name, kAlice, kAliceUid, test.objectId).status,
              test.expected);
    // A refused name must leave the table empty.
    EXPECT_EQ(registry.nameCount(), test.expected == kOk ? 1u : 0u);
  }
}

TEST(Registry, CapsTheNamesOfOneConnectionButNotReplacingItsOwnName) {
  Registry registry(NameLimits{2});
  ASSERT_EQ(registry.registerName(u"a", kAlice, kAliceUid, 1).status, kOk);
  ASSERT_EQ(registry.registerName(u"b", kAlice, kAliceUid, 1).status, kOk);
  // perConnection is 2: a third new name is refused, but remapping b to object 2 is not checked
  // against the cap.
  EXPECT_EQ(registry.registerName(u"c", kAlice, kAliceUid, 1).status, kLimitReached);
  EXPECT_EQ(registry.registerName(u"b", kAlice, kAliceUid, 2).status, kOk);
  // The cap counts per connection, so Bob's first name is not affected by Alice's two.
  EXPECT_EQ(registry.registerName(u"c", kBob, kBobUid, 1).status, kOk);
  EXPECT_EQ(registry.namesHeldBy(kAlice), 2u);
  // A name taken over by another connection no longer counts for the first.
  ASSERT_EQ(registry.registerName(u"a", kRootPeer, 0, 1, Replacement::kPermitted).status, kOk);
  // Root's takeover removed a from Alice's count, freeing a place for d.
  EXPECT_EQ(registry.namesHeldBy(kAlice), 1u);
  EXPECT_EQ(registry.registerName(u"d", kAlice, kAliceUid, 1).status, kOk);
}

TEST(Registry, CapsTheNamesOfAllConnectionsButNotTakingOverAName) {
  // total is 2; perConnection 16 and perUid unlimited do not bind.
  Registry registry(NameLimits{16, SIZE_MAX, 2});
  ASSERT_EQ(registry.registerName(u"a", kAlice, kAliceUid, 1).status, kOk);
  ASSERT_EQ(registry.registerName(u"b", kBob, kBobUid, 1).status, kOk);
  // Two names are registered, so a third new one hits the daemon-wide cap.
  const RegisterOutcome refused = registry.registerName(u"c", kBob, kBobUid, 1);
  EXPECT_EQ(refused.status, kLimitReached);
  EXPECT_TRUE(refused.daemonFull);
  // The connection's own cap is told apart.
  EXPECT_FALSE(
      Registry(NameLimits{0, SIZE_MAX, 2}).registerName(u"c", kAlice, kAliceUid, 1).daemonFull);
  // Names already registered can be registered again or taken over.
  EXPECT_EQ(registry.registerName(u"b", kBob, kBobUid, 2).status, kOk);
  // A takeover is not a new name, so the daemon-wide cap does not apply and the count stays 2.
  EXPECT_EQ(registry.registerName(u"a", kRootPeer, 0, 1, Replacement::kPermitted).status, kOk);
  EXPECT_EQ(registry.nameCount(), 2u);
  // A freed place is taken by the next name.
  EXPECT_EQ(registry.removeOwner(kBob), std::vector<std::u16string>{u"b"});
  EXPECT_EQ(registry.registerName(u"c", kAlice, kAliceUid, 1).status, kOk);
}

TEST(Registry, KeepsAHandleWhileAnyNameMapsToItsObjectAndNeverReusesIt) {
  Registry registry(NameLimits{16});
  ASSERT_EQ(registry.registerName(u"first", kAlice, kAliceUid, 7).status, kOk);
  ASSERT_EQ(registry.registerName(u"second", kAlice, kAliceUid, 7).status, kOk);
  const uint64_t handle = registry.lookup(u"first");
  EXPECT_EQ(registry.lookup(u"second"), handle);
  // Registering a name again for the same object keeps the handle.
  ASSERT_EQ(registry.registerName(u"first", kAlice, kAliceUid, 7).status, kOk);
  EXPECT_EQ(registry.lookup(u"first"), handle);
  // Moving one name elsewhere keeps the handle alive through the other.
  ASSERT_EQ(registry.registerName(u"first", kAlice, kAliceUid, 8).status, kOk);
  // first now maps to object 8, which gets its own handle, while second still holds object 7's.
  EXPECT_NE(registry.lookup(u"first"), handle);
  ObjectAddress address;
  EXPECT_TRUE(registry.resolve(handle, &address));
  // With the last name gone the handle dies, and a new registration of the
  // same object gets a fresh one.
  ASSERT_EQ(registry.registerName(u"second", kAlice, kAliceUid, 8).status, kOk);
  // Moving second as well takes object 7's last name, so its handle no longer resolves.
  EXPECT_FALSE(registry.resolve(handle, &address));
  ASSERT_EQ(registry.registerName(u"third", kAlice, kAliceUid, 7).status, kOk);
  // Object 7 named again gets a new handle, not the old one.
  EXPECT_NE(registry.lookup(u"third"), handle);
}

TEST(Registry, KeepsTheHandleWhenAnObjectsOnlyNameIsRegisteredAgain) {
  Registry registry(NameLimits{16});
  ASSERT_EQ(registry.registerName(u"solo", kAlice, kAliceUid, 7).status, kOk);
  const uint64_t handle = registry.lookup(u"solo");
  // The record is acquired before the old mapping is released, so its name count never reaches
  // zero and the handle survives.
  ASSERT_EQ(registry.registerName(u"solo", kAlice, kAliceUid, 7).status, kOk);
  EXPECT_EQ(registry.lookup(u"solo"), handle);
  ObjectAddress address;
  EXPECT_TRUE(registry.resolve(handle, &address));
}

TEST(Registry, CapsTheNamesOfOneUserAcrossItsConnectionsButNotRoot) {
  // perUid is 2; perConnection is 16 and total unlimited.
  Registry registry(NameLimits{16, 2});
  ASSERT_EQ(registry.registerName(u"a", kAlice, kAliceUid, 1).status, kOk);
  // A second connection of the same uid counts against the same user cap.
  ASSERT_EQ(registry.registerName(u"b", kBob, kAliceUid, 1).status, kOk);
  const RegisterOutcome refused = registry.registerName(u"c", kBob, kAliceUid, 1);
  EXPECT_EQ(refused.status, kLimitReached);
  EXPECT_TRUE(refused.userFull);
  EXPECT_FALSE(refused.daemonFull);
  // Moving a name between the user's connections costs nothing more.
  EXPECT_EQ(registry.registerName(u"a", kBob, kAliceUid, 2, Replacement::kPermitted).status, kOk);
  // The move took one name from the uid and gave one back to it, leaving 2.
  EXPECT_EQ(registry.namesOfUid(kAliceUid), 2u);
  // Root registers three names past perUid 2, since uid 0 is exempt from the user cap.
  for (const std::u16string name : {u"r1", u"r2", u"r3"})
    EXPECT_EQ(registry.registerName(name, kRootPeer, 0, 1).status, kOk);
  // A name root took over no longer counts for its former user.
  ASSERT_EQ(registry.registerName(u"b", kRootPeer, 0, 1, Replacement::kPermitted).status, kOk);
  // Root's takeover of b dropped Alice's uid to one name, so c now fits.
  EXPECT_EQ(registry.registerName(u"c", kAlice, kAliceUid, 1).status, kOk);
}

TEST(Registry, KeepsASixteenthOfTheDaemonWideCapForRoot) {
  // total 32 keeps 2 places for root; the per-connection and per-user caps of 100 do not bind.
  Registry registry(NameLimits{100, 100, 32});
  for (int i = 0; i < 30; ++i) {
    const std::string text = "n" + std::to_string(i);
    ASSERT_EQ(registry.registerName(std::u16string(text.begin(), text.end()), kAlice, kAliceUid, 1)
                  .status,
              kOk);
  }
  // 30 names plus the 2 reserved places reach 32, so a non-root user is refused.
  EXPECT_TRUE(registry.registerName(u"bob", kBob, kBobUid, 1).daemonFull);
  // Root may use the reserve: 30 and then 31 names are below 32.
  EXPECT_EQ(registry.registerName(u"root1", kRootPeer, 0, 1).status, kOk);
  EXPECT_EQ(registry.registerName(u"root2", kRootPeer, 0, 1).status, kOk);
  // At 32 names the cap refuses root as well.
  EXPECT_TRUE(registry.registerName(u"root3", kRootPeer, 0, 1).daemonFull);
}

TEST(Registry, RemovesEveryNameOfAClosedConnectionAndOnlyThose) {
  Registry registry(NameLimits{16});
  ASSERT_EQ(registry.registerName(u"b", kAlice, kAliceUid, 1).status, kOk);
  ASSERT_EQ(registry.registerName(u"a", kAlice, kAliceUid, 2).status, kOk);
  ASSERT_EQ(registry.registerName(u"c", kBob, kBobUid, 1).status, kOk);
  const uint64_t aliceHandle = registry.lookup(u"a");
  // b was registered before a, yet the names come back in name order.
  EXPECT_EQ(registry.removeOwner(kAlice), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(allNames(registry), std::vector<std::u16string>{u"c"});
  ObjectAddress address;
  // Alice's object lost its last name, so its handle no longer resolves.
  EXPECT_FALSE(registry.resolve(aliceHandle, &address));
  EXPECT_EQ(registry.namesHeldBy(kAlice), 0u);
  // A connection with no names left gives an empty list.
  EXPECT_TRUE(registry.removeOwner(kAlice).empty());
}

TEST(Registry, RemovesOnlyTheNamesAConnectionStillHoldsAfterTakeoversAndMoves) {
  Registry registry(NameLimits{16});
  ASSERT_EQ(registry.registerName(u"a", kAlice, kAliceUid, 1).status, kOk);
  ASSERT_EQ(registry.registerName(u"b", kAlice, kAliceUid, 1).status, kOk);
  ASSERT_EQ(registry.registerName(u"c", kAlice, kAliceUid, 1).status, kOk);
  ASSERT_EQ(registry.registerName(u"b", kRootPeer, 0, 5, Replacement::kPermitted).status,
            kOk);                                                            // taken over
  ASSERT_EQ(registry.registerName(u"c", kAlice, kAliceUid, 2).status, kOk);  // moved, kept
  // a and c remain Alice's: b went to root, while c only moved to another of Alice's objects.
  EXPECT_EQ(registry.namesHeldBy(kAlice), 2u);
  EXPECT_EQ(registry.removeOwner(kAlice), (std::vector<std::u16string>{u"a", u"c"}));
  EXPECT_EQ(allNames(registry), std::vector<std::u16string>{u"b"});
  EXPECT_EQ(registry.removeOwner(kRootPeer), std::vector<std::u16string>{u"b"});
  EXPECT_EQ(registry.nameCount(), 0u);
}

TEST(Registry, VisitsNamesStrictlyAfterTheGivenOneInCodeUnitOrder) {
  Registry registry(NameLimits{16});
  // Code-unit order: U+00E9 sorts after 'z', and a surrogate after U+00E9.
  for (const std::u16string name : {u"z", u"\x00e9", u"a", u"ab", u"\xd83d\xde00", u"B"}) {
    ASSERT_EQ(registry.registerName(name, kAlice, kAliceUid, 1).status, kOk);
  }
  // Sorted by raw UTF-16 code units: 'B' (0x42) before 'a' (0x61), and the surrogate 0xD83D after
  // 0xE9.
  EXPECT_EQ(allNames(registry),
            (std::vector<std::u16string>{u"B", u"a", u"ab", u"z", u"\x00e9", u"\xd83d\xde00"}));
  std::vector<std::u16string> after;
  registry.visitNamesAfter(u"ab", [&](std::u16string_view name) {
    after.emplace_back(name);
    // Returns false once two names are collected, which ends the visit.
    return after.size() < 2;
  });
  // The walk starts strictly after ab and stops after the second name.
  EXPECT_EQ(after, (std::vector<std::u16string>{u"z", u"\x00e9"}));
}

}  // namespace
}  // namespace quorvel::manager
