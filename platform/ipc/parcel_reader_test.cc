/*
 * Checks that a ParcelReader keeps its own position over a const parcel, skips only the exact
 * expected token, stops at damage like the parcel, and can feed appendRemainingItems from where it
 * stopped.
 */
#include "quorvel/ipc/parcel_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "ipc/parcel_access.h"

namespace quorvel {
namespace {

// Three items: a token, i32 5 and s16 "x".
Parcel request() {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("demo.ICounter")), kOk);
  EXPECT_EQ(parcel.writeInt32(5), kOk);
  EXPECT_EQ(parcel.writeString16(String16("x")), kOk);
  return parcel;
}

TEST(ParcelReader, ReadsAConstParcelWithItsOwnPosition) {
  const Parcel parcel = request();
  ParcelReader first(parcel);
  ParcelReader second(parcel);
  ASSERT_EQ(first.skipInterfaceToken(String16("demo.ICounter")), kOk);
  int32_t amount = 0;
  ASSERT_EQ(first.readInt32(&amount), kOk);
  EXPECT_EQ(amount, 5);
  // Positions count items: the token and the int32 make 2.
  EXPECT_EQ(first.readPosition(), 2u);
  // Neither the parcel's position nor another reader's moved.
  EXPECT_EQ(parcel.readPosition(), 0u);
  EXPECT_EQ(second.nextItemType(), ItemType::kInterfaceToken);
  String16 text;
  EXPECT_EQ(first.readString16(&text), kOk);
  EXPECT_EQ(text.units(), u"x");
  EXPECT_TRUE(first.atEnd());
}

TEST(ParcelReader, SkipsOnlyTheExpectedToken) {
  const Parcel parcel = request();
  Parcel noToken;
  ASSERT_EQ(noToken.writeInt32(5), kOk);
  const struct {
    const Parcel* parcel;
    const char* expected;
    StatusCode status;
  } cases[] = {
      {&parcel, "demo.ICounter", kOk},        {&parcel, "demo.ICounte", kBadValue},
      {&parcel, "demo.ICounterX", kBadValue}, {&parcel, "", kBadValue},
      {&noToken, "demo.ICounter", kBadValue},
  };
  for (const auto& c : cases) {
    ParcelReader reader(*c.parcel);
    EXPECT_EQ(reader.skipInterfaceToken(String16(c.expected)), c.status) << c.expected;
    // A failed skip leaves the reader at item 0; a successful one moves past exactly one item.
    EXPECT_EQ(reader.readPosition(), c.status == kOk ? 1u : 0u) << c.expected;
  }
}

TEST(ParcelReader, StopsAtTheDamageLikeTheParcel) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInt32(1), kOk);
  // The i32 tag followed by just one of its payload bytes.
  const uint8_t damage[] = {0x02, 0x01};  // an i32 cut short
  appendUnvalidatedBytes(parcel, damage, sizeof(damage));
  ParcelReader reader(parcel);
  int32_t value = 0;
  EXPECT_EQ(reader.readInt32(&value), kOk);
  // The damaged tail reads as the end, so the position stays at the one whole item.
  EXPECT_EQ(reader.readInt32(&value), kBadValue);
  EXPECT_EQ(reader.nextItemType(), ItemType::kNone);
  EXPECT_EQ(reader.readPosition(), 1u);
}

TEST(ParcelReader, TheRestOfARequestCanBeAppendedFromItsPosition) {
  const Parcel parcel = request();
  ParcelReader reader(parcel);
  ASSERT_EQ(reader.skipInterfaceToken(String16("demo.ICounter")), kOk);
  Parcel reply;
  // Only items after the reader's position are copied, so the token is left out.
  ASSERT_EQ(reply.appendRemainingItems(reader), kOk);
  EXPECT_EQ(reply.toString(), "Parcel(i32 5, s16 \"x\")");
}

}  // namespace
}  // namespace quorvel
