/*
 * Tests the name frames' codecs. Each frame's payload is spelled out field by field with the
 * writer's calls and paired with the value it should carry, and the list and registration cases
 * run under both of their kinds. A page of borrowed names is compared byte for byte with an owned
 * page. Malformed payloads are listed, each with the reason it must be refused. The checks go
 * through the helpers of frame_codec_test_support.h and the codec's decodePayload and
 * encodeBoundedFrame.
 */
#include "wire/name_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/frame_codec_test_support.h"

namespace quorvel::wire {
namespace {

using testing::expectCodec;
using testing::expectRefused;
using testing::payloadOf;

TEST(NameFrames, EachEncodesItsLayoutReadsBackAndRefusesEveryPrefix) {
  {
    SCOPED_TRACE("lookup");
    // A string is its unit count followed by its units, so this payload is a 4-byte count of 4 and
    // then 8 bytes: 12 in all.
    expectCodec(LookupRequest{u"echo"}, payloadOf([](auto& w) { w.string(u"echo"); }));
  }
  {
    SCOPED_TRACE("lookup of a name too long to be valid, which is still well-formed");
    // kMaxNameUnits + 1 is 256 units, which is over the name rule. The expectation here rests on
    // kMaxRequestStringUnits allowing that many, so the frame still reads, and refusing the name
    // is left to isValidServiceName.
    const std::u16string longName(kMaxNameUnits + 1, u'x');
    expectCodec(LookupRequest{longName}, payloadOf([&](auto& w) { w.string(longName); }));
  }
  {
    SCOPED_TRACE("lookup reply");
    // The status and then the handle, 4 + 8 bytes, with no string.
    expectCodec(LookupReply{kOk, 0x0102030405060708},
                payloadOf([](auto& w) { w.i32(kOk).u64(0x0102030405060708); }));
  }
  // Both kinds share one layout, the after string alone, so only the kind says whether handles
  // were asked for.
  for (const bool withHandles : {false, true}) {
    SCOPED_TRACE(withHandles ? "list with handles" : "list");
    expectCodec(ListRequest{withHandles, u"beta"}, payloadOf([](auto& w) { w.string(u"beta"); }));
    // An empty after still costs its 4-byte count.
    expectCodec(ListRequest{withHandles, u""}, payloadOf([](auto& w) { w.string(u""); }));
  }
  {
    SCOPED_TRACE("list reply");
    // The handles are 0 because a page without handles does not carry them. By ListReply's sizes
    // this page is 9 + (4 + 10) + (4 + 8) = 35 bytes.
    expectCodec(ListReply{false, kOk, true, {{u"alpha", 0}, {u"beta", 0}}}, payloadOf([](auto& w) {
                  w.i32(kOk).u8(1).u32(2).string(u"alpha").string(u"beta");
                }));
    // An empty page is kFixedBytes alone: a 4-byte status, a 1-byte flag and a 4-byte count.
    expectCodec(ListReply{false, kOk, false, {}},
                payloadOf([](auto& w) { w.i32(kOk).u8(0).u32(0); }));
  }
  {
    SCOPED_TRACE("list reply with handles");
    // Each name is followed by its 8-byte handle, as entryBytes counts when withHandles is set.
    expectCodec(ListReply{true, kOk, false, {{u"alpha", 3}, {u"beta", 4}}}, payloadOf([](auto& w) {
                  w.i32(kOk).u8(0).u32(2).string(u"alpha").u64(3).string(u"beta").u64(4);
                }));
  }
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing registration" : "registration");
    // The object id comes before the name, and replacing changes only the kind.
    expectCodec(RegisterRequest{replacing, 7, u"echo"},
                payloadOf([](auto& w) { w.u64(7).string(u"echo"); }));
  }
  {
    SCOPED_TRACE("register reply");
    // A status other than kOk, so a field left at its default would not pass.
    expectCodec(RegisterReply{kPermissionDenied},
                payloadOf([](auto& w) { w.i32(kPermissionDenied); }));
  }
  {
    SCOPED_TRACE("name lost");
    // The name comes before the status, the reverse of the order in the replies.
    expectCodec(NameLost{u"echo", kPermissionDenied},
                payloadOf([](auto& w) { w.string(u"echo").i32(kPermissionDenied); }));
  }
}

TEST(NameFrames, APageOfBorrowedNamesIsTheSameFrameAsAListReply) {
  const std::u16string alpha = u"alpha";
  const std::u16string beta = u"beta";
  for (const bool withHandles : {false, true}) {
    SCOPED_TRACE(withHandles ? "with handles" : "names only");
    // Handles are given even when withHandles is false, so the comparison also covers that they
    // are left out of such a page.
    const ListReply owned{withHandles, kOk, true, {{alpha, 3}, {beta, 4}}};
    const ListPageView borrowed{withHandles, kOk, true, {{alpha, 3}, {beta, 4}}};
    EXPECT_EQ(encodeBoundedFrame(borrowed, 9), encodeBoundedFrame(owned, 9));
  }
}

TEST(NameFrames, TellsTheSharedLayoutsApartByKind) {
  const auto after = payloadOf([](auto& w) { w.string(u"a"); });
  ListRequest list;
  // The payload is the same for both kinds, so the flag can only come from the kind passed in.
  ASSERT_TRUE(decodePayload(FrameKind::kListHandles, after.data(), after.size(), &list));
  EXPECT_TRUE(list.withHandles);
  // The same struct is decoded again, which shows that the flag is set to false and not kept from
  // the read before.
  ASSERT_TRUE(decodePayload(FrameKind::kList, after.data(), after.size(), &list));
  EXPECT_FALSE(list.withHandles);
  const auto registration = payloadOf([](auto& w) { w.u64(1).string(u"a"); });
  RegisterRequest request;
  ASSERT_TRUE(decodePayload(FrameKind::kRegisterReplacing, registration.data(), registration.size(),
                            &request));
  EXPECT_TRUE(request.replacing);
  ASSERT_TRUE(
      decodePayload(FrameKind::kRegister, registration.data(), registration.size(), &request));
  EXPECT_FALSE(request.replacing);
  // A page with handles does not read as one without, nor the other way.
  const auto withHandles = payloadOf([](auto& w) { w.i32(kOk).u8(0).u32(1).string(u"a").u64(5); });
  ListReply page;
  // Read without handles, the trailing u64 is 8 bytes left over after the last name, so the end
  // check fails.
  EXPECT_FALSE(decodePayload(FrameKind::kListReply, withHandles.data(), withHandles.size(), &page));
  EXPECT_TRUE(
      decodePayload(FrameKind::kListHandlesReply, withHandles.data(), withHandles.size(), &page));
  EXPECT_EQ(page.names, (std::vector<ListedName>{{u"a", 5}}));
}

TEST(NameFrames, RefusesMalformedPayloads) {
  // A count of 1000 units needs 2000 bytes, but only 4 follow, so taking the units fails.
  expectRefused<LookupRequest>("string longer than its frame", FrameKind::kLookup,
                               payloadOf([](auto& w) { w.u32(1000).u32(0); }));
  expectRefused<LookupRequest>("lookup with a trailing byte", FrameKind::kLookup,
                               payloadOf([](auto& w) { w.string(u"a").u8(0); }));
  // Only the count is sent. The limit is checked before the units are taken, so this case fails on
  // the limit and not on length.
  expectRefused<LookupRequest>(
      "string over what a frame can hold", FrameKind::kLookup,
      payloadOf([](auto& w) { w.u32(static_cast<uint32_t>(kMaxRequestStringUnits + 1)); }));
  expectRefused<LookupReply>("lookup reply with a trailing byte", FrameKind::kLookupReply,
                             payloadOf([](auto& w) { w.i32(kOk).u64(1).u8(0); }));
  expectRefused<ListRequest>("list with a trailing byte", FrameKind::kList,
                             payloadOf([](auto& w) { w.string(u"a").u8(0); }));
  // The flag byte stands for a bool, so any value other than 0 or 1 is refused.
  expectRefused<ListReply>("more flag neither 0 nor 1", FrameKind::kListReply,
                           payloadOf([](auto& w) { w.i32(kOk).u8(2).u32(0); }));
  // A count far beyond anything the empty rest of the payload could hold.
  expectRefused<ListReply>("count beyond the bytes", FrameKind::kListReply,
                           payloadOf([](auto& w) { w.i32(kOk).u8(0).u32(0xFFFFFFFF); }));
  // Listed names are held to kMaxNameUnits, which is tighter than the limit a lookup accepted in
  // the first test.
  expectRefused<ListReply>(
      "listed name over the name limit", FrameKind::kListReply, payloadOf([](auto& w) {
        w.i32(kOk).u8(0).u32(1).string(std::u16string(kMaxNameUnits + 1, u'x'));
      }));
  expectRefused<ListReply>("list reply with a trailing byte", FrameKind::kListReply,
                           payloadOf([](auto& w) { w.i32(kOk).u8(0).u32(0).u8(0); }));
  // A 4-byte u32 sits where the 8-byte object id belongs, so not even the id can be read.
  expectRefused<RegisterRequest>("registration without its name", FrameKind::kRegister,
                                 payloadOf([](auto& w) { w.u32(7); }));
  expectRefused<RegisterRequest>("replacing registration with a trailing byte",
                                 FrameKind::kRegisterReplacing,
                                 payloadOf([](auto& w) { w.u64(1).string(u"a").u8(0); }));
  expectRefused<RegisterReply>("register reply with a trailing byte", FrameKind::kRegisterReply,
                               payloadOf([](auto& w) { w.i32(kOk).u8(0); }));
  expectRefused<NameLost>("name lost with a trailing byte", FrameKind::kNameLost,
                          payloadOf([](auto& w) { w.string(u"a").i32(kOk).u8(0); }));
  // Bytes that would be a valid list request must not read as a lookup: the kind decides, not the
  // layout.
  expectRefused<LookupRequest>("a lookup's bytes in a list request", FrameKind::kList,
                               payloadOf([](auto& w) { w.string(u"a"); }));
}

}  // namespace
}  // namespace quorvel::wire
