// kList and kListHandles, through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

class DispatcherListTest : public DispatcherTest {
 protected:
  DispatcherListTest() : DispatcherTest(DispatcherLimits{}) {}

  // Lists from `after` and returns the reply's names; *more gets its flag.
  std::vector<std::u16string> listPage(const std::u16string& after, bool* more) {
    send(kCaller, makeFrame(FrameKind::kList, 8, [&](auto& w) { w.string(after); }));
    const InboundFrame reply = onlyFrame(kCaller);
    EXPECT_EQ(reply.header.kind, FrameKind::kListReply);
    // Every page, however full, must stay within the page limit the handler enforces.
    EXPECT_LE(reply.payload.size(), kMaxListPageBytes);
    wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = -1;
    uint8_t moreFlag = 0;
    uint32_t count = 0;
    // A list reply is a status, a one-byte more flag and a name count, followed by exactly that
    // many names and nothing else.
    EXPECT_TRUE(reader.i32(&status) && reader.u8(&moreFlag) && reader.u32(&count));
    EXPECT_EQ(status, kOk);
    std::vector<std::u16string> names(count);
    for (std::u16string& name : names) EXPECT_TRUE(reader.string(&name, wire::kMaxNameUnits));
    EXPECT_TRUE(reader.atEnd());
    *more = moreFlag != 0;
    return names;
  }
};

TEST_F(DispatcherListTest, ListsNamesInCodeUnitOrderAfterTheGivenOne) {
  // Order is by UTF-16 code unit, not by alphabet: "Alpha" (0x41) comes before "alpha" (0x61), and
  // "été" (0xE9) comes after "gamma".
  for (const std::u16string name : {u"gamma", u"Alpha", u"beta", u"\x00e9t\x00e9", u"alpha"}) {
    ASSERT_EQ(registerName(kService, name, 1), kOk);
  }
  bool more = true;
  EXPECT_EQ(listPage(u"", &more),
            (std::vector<std::u16string>{u"Alpha", u"alpha", u"beta", u"gamma", u"\x00e9t\x00e9"}));
  EXPECT_FALSE(more);
  // The name given is excluded, so listing after "alpha" starts at "beta".
  EXPECT_EQ(listPage(u"alpha", &more),
            (std::vector<std::u16string>{u"beta", u"gamma", u"\x00e9t\x00e9"}));
  // The name given need not be registered: "b" sorts just before "beta".
  EXPECT_EQ(listPage(u"b", &more),
            (std::vector<std::u16string>{u"beta", u"gamma", u"\x00e9t\x00e9"}));
  // U+FFFF sorts after every name here, so the page is empty and the more flag stays clear.
  EXPECT_TRUE(listPage(u"\xffff", &more).empty());
  EXPECT_FALSE(more);
}

TEST_F(DispatcherListTest, PagesALongListAcrossSeveralFramesWithoutLosingAName) {
  // 5000 names of 255 units need about 2.5 MiB: 40 pages of at most 64 KiB.
  std::vector<std::u16string> registered;
  for (int i = 0; i < 5000; ++i) {
    // Registered out of order: a decreasing number, then padding to 255 units.
    const std::string number = std::to_string(100000 - i);
    std::u16string name(number.begin(), number.end());
    name.resize(wire::kMaxNameUnits, u'n');
    registered.push_back(name);
    // The names are spread over five owners, 1000 to 1004, each connected just before the first of
    // its 1000 names.
    const ConnectionId owner = 1000 + static_cast<ConnectionId>(i / 1000);
    if (i % 1000 == 0) connect(owner, {1, 1});
    ASSERT_EQ(registerName(owner, name, 1), kOk);
  }
  std::sort(registered.begin(), registered.end());
  std::vector<std::u16string> listed;
  size_t pages = 0;
  bool more = true;
  // Bounded: a reply that keeps saying "more" must fail the test, not hang it.
  for (; more && pages < 100; ++pages) {
    // Each page resumes after the last name received so far, exactly as a client would.
    const std::vector<std::u16string> page = listPage(listed.empty() ? u"" : listed.back(), &more);
    ASSERT_FALSE(page.empty());
    listed.insert(listed.end(), page.begin(), page.end());
  }
  EXPECT_FALSE(more);
  EXPECT_GE(pages, 40u);
  // Equality with the sorted list proves that no name was repeated or skipped at a page boundary.
  EXPECT_EQ(listed, registered);
}

// Uses the plain fixture and reads the handles reply by hand. After "alpha" come "also-beta" ('s'
// > 'p') and "beta", both registered with object 7.
TEST_F(DispatcherTest, ListsEachNameWithTheHandleALookupGives) {
  ASSERT_EQ(registerName(kService, u"beta", 7), kOk);
  ASSERT_EQ(registerName(kService, u"alpha", 8), kOk);
  ASSERT_EQ(registerName(kService, u"also-beta", 7), kOk);
  send(kCaller, makeFrame(FrameKind::kListHandles, 8, [&](auto& w) { w.string(u"alpha"); }));
  const InboundFrame reply = onlyFrame(kCaller);
  EXPECT_EQ(reply.header.kind, FrameKind::kListHandlesReply);
  EXPECT_EQ(reply.header.serial, 8u);
  wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
  int32_t status = -1;
  uint8_t more = 1;
  uint32_t count = 0;
  ASSERT_TRUE(reader.i32(&status) && reader.u8(&more) && reader.u32(&count));
  EXPECT_EQ(status, kOk);
  EXPECT_EQ(more, 0);
  ASSERT_EQ(count, 2u);
  for (const std::u16string expected : {u"also-beta", u"beta"}) {
    std::u16string name;
    uint64_t handle = 0;
    ASSERT_TRUE(reader.string(&name, wire::kMaxNameUnits) && reader.u64(&handle));
    EXPECT_EQ(name, expected);
    EXPECT_EQ(handle, lookup(kCaller, expected).second);
  }
  EXPECT_TRUE(reader.atEnd());
}

TEST_F(DispatcherListTest, KeepsAPageOfNamesWithHandlesWithinThePageLimit) {
  // 300 names of 255 units: about 155 KiB with their handles, so three pages.
  size_t listed = 0;
  // Each name is 255 units, and only its first three vary: i = 27 gives "Bba" and i = 299 gives
  // "Lna". The third unit is 'a' for every i below 676, so the first two units keep the 300 names
  // distinct.
  for (int i = 0; i < 300; ++i) {
    std::u16string name(wire::kMaxNameUnits, u'a');
    name[0] = static_cast<char16_t>(u'A' + i / 26 % 26);
    name[1] = static_cast<char16_t>(u'a' + i % 26);
    name[2] = static_cast<char16_t>(u'a' + i / 676);
    ASSERT_EQ(registerName(kService, name, 1), kOk);
  }
  std::u16string after;
  for (bool more = true; more;) {
    send(kCaller, makeFrame(FrameKind::kListHandles, 9, [&](auto& w) { w.string(after); }));
    const InboundFrame reply = onlyFrame(kCaller);
    ASSERT_LE(reply.payload.size(), kMaxListPageBytes);
    wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = -1;
    uint8_t moreFlag = 0;
    uint32_t count = 0;
    ASSERT_TRUE(reader.i32(&status) && reader.u8(&moreFlag) && reader.u32(&count));
    ASSERT_GT(count, 0u);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t handle = 0;
      // Reading each name into `after` leaves the page's last name there to start the next
      // request.
      ASSERT_TRUE(reader.string(&after, wire::kMaxNameUnits) && reader.u64(&handle));
      EXPECT_NE(handle, 0u);
    }
    listed += count;
    more = moreFlag != 0;
  }
  // Only the total count is checked here, not which names came back.
  EXPECT_EQ(listed, 300u);
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests
