/*
 * Exercises Parcel as an encoding of typed items, where each write appends a tagged item and
 * decoding or unvalidated appends keep only the whole items before the first damage. Reads consume
 * items in order from a read position and leave both position and output alone on any mismatch.
 * The tests pin the exact bytes, the kMaxParcelBytes limit for decoding, writing and appending,
 * and how damage stops reads and counts. They also check how binders, handles and descriptors map
 * to items and to the objects a parcel holds. Copy, move, decode and decodeTail must replace or
 * carry items, counts, read position, objects and descriptors together, and appendBytes must copy
 * whole at any page offset.
 */
#include "quorvel/ipc/parcel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc/parcel_access.h"
#include "ipc/parcel_items.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/utils/status.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// One of each item kind; its exact encoding is kEveryKindEncoded.
Parcel everyKind() {
  // Seven items, one of each kind the helpers below compare against.
  Parcel parcel;
  const uint8_t bytes[] = {0x01, 0x02};
  EXPECT_EQ(parcel.writeInterfaceToken(String16("ab")), kOk);
  EXPECT_EQ(parcel.writeInt32(-2), kOk);
  EXPECT_EQ(parcel.writeInt64(1), kOk);
  EXPECT_EQ(parcel.writeString16(String16()), kOk);
  EXPECT_EQ(parcel.writeStrongBinder(nullptr), kOk);
  EXPECT_EQ(parcel.writeObjectHandle(0x0102030405060708), kOk);
  EXPECT_EQ(parcel.writeByteArray(bytes, sizeof(bytes)), kOk);
  return parcel;
}

// The per-line comments name each item; together with kEveryKindItemStarts they fix where every
// item begins.
const Bytes kEveryKindEncoded = {
    0x01, 0x02, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00,  // token "ab"
    0x02, 0xFE, 0xFF, 0xFF, 0xFF,                          // i32 -2
    0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // i64 1
    0x04, 0x00, 0x00, 0x00, 0x00,                          // s16 ""
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // null
    0x05, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // object
    0x06, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02,              // bytes[2]
};
// Offsets at which each item of kEveryKindEncoded starts, and its end.
const size_t kEveryKindItemStarts[] = {0, 9, 14, 23, 28, 37, 46, 53};

// Checks the status but returns the parcel either way, so tests can inspect what a failed decode
// kept.
Parcel decoded(const Bytes& bytes, StatusCode expected) {
  Parcel parcel;
  EXPECT_EQ(parcel.decode(bytes.data(), bytes.size()), expected);
  return parcel;
}

// A remote object as the client library would make one; never invoked.
class FakeRemote : public IBinder {
 public:
  // A nonzero handle marks the object as remote; with handle 0 and no local id it is neither kind.
  explicit FakeRemote(uint64_t handle) : handle_(handle) {}
  StatusCode invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return kOk; }
  uint64_t handle() const override { return handle_; }

 private:
  uint64_t handle_;
};

TEST(Parcel, EncodesEachItemAsTagThenLittleEndianPayload) {
  const Parcel parcel = everyKind();
  EXPECT_EQ(parcel.encoded(), kEveryKindEncoded);
  EXPECT_EQ(parcel.encodedSize(), kEveryKindEncoded.size());
  EXPECT_EQ(parcel.itemCount(), 7u);
  EXPECT_FALSE(parcel.isDamaged());
}

TEST(Parcel, EveryItemKindSurvivesEncodeAndDecode) {
  Parcel parcel;
  // Six units: three letters, a surrogate pair for the emoji, then a lone high surrogate.
  const String16 token(u"tok\U0001F600\xD800", 6);  // unpaired surrogates travel unchanged
  const Bytes blob = {0x00, 0xFF, 0x7F};
  ASSERT_EQ(parcel.writeInterfaceToken(token), kOk);
  // Written this way because 2147483648 does not fit in an int literal.
  ASSERT_EQ(parcel.writeInt32(-2147483647 - 1), kOk);
  ASSERT_EQ(parcel.writeInt64(-5), kOk);
  // UTF-8 for "h" and an accented e becomes two UTF-16 units.
  ASSERT_EQ(parcel.writeString16(String16("h\xC3\xA9")), kOk);
  // After decoding, the remote object reads back as its bare handle 42.
  ASSERT_EQ(parcel.writeStrongBinder(makeStrong<FakeRemote>(42)), kOk);
  ASSERT_EQ(parcel.writeObjectHandle(UINT64_MAX), kOk);
  ASSERT_EQ(parcel.writeByteArray(blob.data(), blob.size()), kOk);
  // A null pointer with zero length still writes an empty byte-array item.
  ASSERT_EQ(parcel.writeByteArray(nullptr, 0), kOk);

  Parcel copy = decoded(parcel.encoded(), kOk);
  EXPECT_EQ(copy.itemCount(), 8u);
  String16 readToken;
  int32_t i32 = 0;
  int64_t i64 = 0;
  String16 text;
  uint64_t remote = 0;
  uint64_t largest = 0;
  Bytes readBlob;
  // Starts non-empty to show that reading a zero-length array clears it.
  Bytes empty = {9};
  EXPECT_EQ(copy.readInterfaceToken(&readToken), kOk);
  EXPECT_EQ(copy.readInt32(&i32), kOk);
  EXPECT_EQ(copy.readInt64(&i64), kOk);
  EXPECT_EQ(copy.readString16(&text), kOk);
  EXPECT_EQ(copy.readObjectHandle(&remote), kOk);
  EXPECT_EQ(copy.readObjectHandle(&largest), kOk);
  EXPECT_EQ(copy.readByteArray(&readBlob), kOk);
  EXPECT_EQ(copy.readByteArray(&empty), kOk);
  EXPECT_EQ(copy.nextItemType(), ItemType::kNone);
  // All eight items consumed.
  EXPECT_EQ(copy.readPosition(), 8u);

  EXPECT_EQ(readToken, token);
  EXPECT_EQ(i32, -2147483647 - 1);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(text.units(), u"h\u00E9");
  EXPECT_EQ(remote, 42u);
  EXPECT_EQ(largest, UINT64_MAX);
  EXPECT_EQ(readBlob, blob);
  EXPECT_TRUE(empty.empty());
}

// An object of this process, as a ServiceObject is one.
class FakeLocal : public IBinder {
 public:
  explicit FakeLocal(uint64_t id) : id_(id) {}
  StatusCode invoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return kOk; }
  uint64_t localObjectId() const override { return id_; }

 private:
  uint64_t id_;
};

TEST(Parcel, WritesEachKindOfObjectAndReadsBackTheSameObject) {
  const sp<IBinder> remote = makeStrong<FakeRemote>(7);
  // Id 0x0102 prints as 258.
  const sp<IBinder> local = makeStrong<FakeLocal>(0x0102);
  Parcel parcel;
  // Refused with nothing written, as the zero size below shows.
  EXPECT_EQ(parcel.writeStrongBinder(makeStrong<FakeRemote>(0)), kBadValue);  // neither kind
  EXPECT_EQ(parcel.encodedSize(), 0u);
  ASSERT_EQ(parcel.writeStrongBinder(sp<IBinder>()), kOk);
  ASSERT_EQ(parcel.writeStrongBinder(remote), kOk);
  ASSERT_EQ(parcel.writeStrongBinder(local), kOk);
  ASSERT_EQ(parcel.writeObjectHandle(9), kOk);  // a bare handle: no object behind it
  // Null and the remote object both use the object tag, carrying 0 and the handle; the local
  // object uses its own tag with its id little-endian.
  EXPECT_EQ(parcel.encoded(), (Bytes{0x05, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                     0x05, 7, 0, 0, 0, 0, 0, 0, 0,  //
                                     0x07, 2, 1, 0, 0, 0, 0, 0, 0,  //
                                     0x05, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parcel.toString(), "Parcel(null, object 7, object local 258, object 9)");
  // The parcel keeps what it carries alive.
  EXPECT_EQ(local->strongCount(), 2);

  const Parcel copy = parcel;  // reads go through a copy: the objects travel with it
  ParcelReader reader(copy);
  sp<IBinder> read = local;
  EXPECT_EQ(reader.readStrongBinder(&read), kOk);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(reader.readStrongBinder(&read), kOk);
  EXPECT_EQ(read, remote);
  EXPECT_EQ(reader.readStrongBinder(&read), kOk);
  EXPECT_EQ(read, local);
  // The fourth item is a bare handle with no object behind it, so the binder read fails and stays
  // at 3.
  EXPECT_EQ(reader.readStrongBinder(&read), kBadValue);
  EXPECT_EQ(reader.readPosition(), 3u);  // a failed read leaves the position
  uint64_t handle = 0;
  EXPECT_EQ(reader.readObjectHandle(&handle), kOk);
  EXPECT_EQ(handle, 9u);

  // Decoded bytes carry items but no objects: only a connection makes those.
  Parcel bare = decoded(parcel.encoded(), kOk);
  // The null item needs no object and reads; the remote one has nothing behind it once decoded.
  EXPECT_EQ(bare.readStrongBinder(&read), kOk);
  EXPECT_EQ(bare.readStrongBinder(&read), kBadValue);
}

TEST(Parcel, RefusesALocalObjectItemWithIdZero) {
  // A local-object item with id 0 is refused at decode time, leaving no items.
  const Parcel parcel = decoded(Bytes{0x07, 0, 0, 0, 0, 0, 0, 0, 0}, kMalformedMessage);
  EXPECT_EQ(parcel.toString(), "Parcel(<malformed at byte 0>)");
}

TEST(Parcel, EveryTruncatedPrefixKeepsTheWholeItemsBeforeTheCut) {
  // Example: cut 10 passes starts 0 and 9 but not 14, so one item is whole, the cut is off a
  // boundary, decode reports kMalformedMessage and printing shows damage at byte 9; cut 9 gives
  // one item and kOk.
  for (size_t cut = 0; cut < kEveryKindEncoded.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Bytes prefix(kEveryKindEncoded.begin(), kEveryKindEncoded.begin() + cut);
    size_t wholeItems = 0;
    while (kEveryKindItemStarts[wholeItems + 1] <= cut) ++wholeItems;
    const bool atBoundary = kEveryKindItemStarts[wholeItems] == cut;

    const Parcel parcel = decoded(prefix, atBoundary ? kOk : kMalformedMessage);
    EXPECT_EQ(parcel.itemCount(), wholeItems);
    EXPECT_EQ(parcel.isDamaged(), !atBoundary);
    // The damaged bytes are kept verbatim, not trimmed to the valid prefix.
    EXPECT_EQ(parcel.encoded(), prefix);
    const std::string expectedEnd =
        atBoundary
            ? ")"
            : "<malformed at byte " + std::to_string(kEveryKindItemStarts[wholeItems]) + ">)";
    const std::string text = parcel.toString();
    EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd) << text;
  }
}

TEST(Parcel, ReadsStopAtTheDamage) {
  // An i32 7, then a string item that declares more units than follow, so only the i32 is valid.
  Bytes bytes = {0x02, 0x07, 0x00, 0x00, 0x00, 0x04, 0x05, 0x00, 0x00, 0x00, 0x61, 0x00};
  Parcel parcel = decoded(bytes, kMalformedMessage);
  int32_t value = 0;
  EXPECT_EQ(parcel.readInt32(&value), kOk);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(parcel.nextItemType(), ItemType::kNone);
  String16 text(u"kept", 4);
  // The failed read leaves the caller's string as it was.
  EXPECT_EQ(parcel.readString16(&text), kBadValue);
  EXPECT_EQ(text.units(), u"kept");
  EXPECT_EQ(parcel.readPosition(), 1u);
}

TEST(Parcel, RejectsUnknownTagsWhereAnItemShouldStart) {
  // Tags outside the known set, including 0x00, stop decoding at byte 5 with the first i32 kept.
  for (uint8_t tag : {0x00, 0x0A, 0x80, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(tag));
    const Bytes bytes = {0x02, 0x01, 0x00, 0x00, 0x00, tag, 0x02, 0x01, 0x00, 0x00, 0x00};
    const Parcel parcel = decoded(bytes, kMalformedMessage);
    EXPECT_EQ(parcel.itemCount(), 1u);
    EXPECT_EQ(parcel.toString(), "Parcel(i32 1, <malformed at byte 5>)");
  }
}

TEST(Parcel, RejectsDeclaredLengthsBeyondTheInput) {
  // Every length here overruns the input, so nothing is kept and the damage is at byte 0.
  const Bytes cases[] = {
      {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x00},        // s16 of 2^32-1 units
      {0x01, 0x00, 0x00, 0x00, 0x80, 0x61, 0x00},        // token whose byte count needs 33 bits
      {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},              // bytes of 2^32-1
      {0x04, 0x02, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62},  // one byte short
      {0x06, 0x02, 0x00, 0x00},                          // count itself truncated
  };
  for (const Bytes& bytes : cases) {
    const Parcel parcel = decoded(bytes, kMalformedMessage);
    EXPECT_EQ(parcel.itemCount(), 0u);
    EXPECT_EQ(parcel.toString(), "Parcel(<malformed at byte 0>)");
  }
}

TEST(Parcel, DecodeAcceptsExactlyTheLimitAndRefusesOneByteMore) {
  // One bytes item whose five header bytes plus its count fill exactly kMaxParcelBytes.
  Bytes atLimit(kMaxParcelBytes, 0xAB);
  const uint32_t count = kMaxParcelBytes - 5;
  atLimit[0] = 0x06;
  // The count goes little-endian into bytes 1 to 4.
  for (size_t i = 0; i < 4; ++i) atLimit[1 + i] = static_cast<uint8_t>(count >> (8 * i));
  Parcel parcel = decoded(atLimit, kOk);
  EXPECT_EQ(parcel.itemCount(), 1u);

  Bytes overLimit = atLimit;
  overLimit.push_back(0x02);
  // One byte over the limit is refused as too large, and the parcel is left empty rather than
  // damaged, as the checks below show.
  EXPECT_EQ(parcel.decode(overLimit.data(), overLimit.size()), kMessageTooLarge);
  EXPECT_EQ(parcel.encodedSize(), 0u);
  EXPECT_EQ(parcel.itemCount(), 0u);
  EXPECT_FALSE(parcel.isDamaged());
  EXPECT_EQ(parcel.toString(), "Parcel()");
}

// Decode must also reset the read position, not only the items.
TEST(Parcel, DecodeReplacesEverythingIncludingTheReadPosition) {
  Parcel parcel = everyKind();
  String16 token;
  ASSERT_EQ(parcel.readInterfaceToken(&token), kOk);
  const Bytes one = {0x02, 0x05, 0x00, 0x00, 0x00};
  ASSERT_EQ(parcel.decode(one.data(), one.size()), kOk);
  EXPECT_EQ(parcel.readPosition(), 0u);
  EXPECT_EQ(parcel.itemCount(), 1u);
  int32_t value = 0;
  EXPECT_EQ(parcel.readInt32(&value), kOk);
  EXPECT_EQ(value, 5);

  // Its own bytes, whole or a tail of them, are read before they are let go.
  parcel = everyKind();
  const Parcel& same = parcel;
  ASSERT_EQ(parcel.decode(same.encoded().data(), same.encodedSize()), kOk);
  EXPECT_EQ(parcel.encoded(), kEveryKindEncoded);
  const size_t last = kEveryKindItemStarts[6];
  // Start 46 is the byte-array item, so decoding the tail of its own buffer keeps just bytes[2].
  ASSERT_EQ(parcel.decode(same.encoded().data() + last, same.encodedSize() - last), kOk);
  EXPECT_EQ(parcel.toString(), "Parcel(bytes[2] 0102)");
}

TEST(Parcel, WritesThatWouldPassTheLimitWriteNothing) {
  Parcel parcel;
  // The filler plus its five header bytes leaves four bytes of room, less than the five that even
  // the smallest item below needs.
  const Bytes filler(kMaxParcelBytes - 5 - 4, 0);
  ASSERT_EQ(parcel.writeByteArray(filler.data(), filler.size()), kOk);
  ASSERT_EQ(parcel.encodedSize(), kMaxParcelBytes - 4);
  const Bytes before = parcel.encoded();

  const uint8_t four[4] = {};
  EXPECT_EQ(parcel.writeInt32(1), kMessageTooLarge);
  EXPECT_EQ(parcel.writeInt64(1), kMessageTooLarge);
  EXPECT_EQ(parcel.writeObjectHandle(1), kMessageTooLarge);
  EXPECT_EQ(parcel.writeStrongBinder(nullptr), kMessageTooLarge);
  EXPECT_EQ(parcel.writeString16(String16()), kMessageTooLarge);
  EXPECT_EQ(parcel.writeInterfaceToken(String16("x")), kMessageTooLarge);
  EXPECT_EQ(parcel.writeByteArray(four, 0), kMessageTooLarge);
  // Refused writes change neither the bytes nor the item count.
  EXPECT_EQ(parcel.encoded(), before);
  EXPECT_EQ(parcel.itemCount(), 1u);

  // Lengths beyond the limit on their own are refused before any arithmetic.
  Parcel roomy;
  // Half the limit in UTF-16 units is already the whole limit in payload bytes.
  const std::u16string huge(kMaxParcelBytes / 2, u'x');
  EXPECT_EQ(roomy.writeString16(String16(huge)), kMessageTooLarge);
  const Bytes tooMany(kMaxParcelBytes, 0);
  EXPECT_EQ(roomy.writeByteArray(tooMany.data(), tooMany.size()), kMessageTooLarge);
  EXPECT_EQ(roomy.encodedSize(), 0u);
}

TEST(Parcel, AWriteThatEndsExactlyAtTheLimitSucceeds) {
  Parcel parcel;
  // Leaves exactly five bytes, the size of one i32 item.
  const Bytes filler(kMaxParcelBytes - 5 - 5, 0);
  ASSERT_EQ(parcel.writeByteArray(filler.data(), filler.size()), kOk);
  EXPECT_EQ(parcel.writeInt32(3), kOk);
  EXPECT_EQ(parcel.encodedSize(), kMaxParcelBytes);
  // At the limit even an empty byte array does not fit.
  EXPECT_EQ(parcel.writeByteArray(nullptr, 0), kMessageTooLarge);
}

TEST(Parcel, ATypeMismatchLeavesTheReadPositionAndTheOutput) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeString16(String16("s")), kOk);
  ASSERT_EQ(parcel.writeInt32(4), kOk);
  int32_t i32 = 11;
  int64_t i64 = 12;
  String16 token(u"t", 1);
  uint64_t handle = 13;
  Bytes bytes = {14};
  // Each mismatch must leave both the output and the position alone.
  EXPECT_EQ(parcel.readInt32(&i32), kBadValue);
  EXPECT_EQ(parcel.readInt64(&i64), kBadValue);
  EXPECT_EQ(parcel.readInterfaceToken(&token), kBadValue);  // a token is not an s16
  EXPECT_EQ(parcel.readObjectHandle(&handle), kBadValue);
  EXPECT_EQ(parcel.readByteArray(&bytes), kBadValue);
  EXPECT_EQ(i32, 11);
  EXPECT_EQ(i64, 12);
  EXPECT_EQ(token.units(), u"t");
  EXPECT_EQ(handle, 13u);
  EXPECT_EQ(bytes, Bytes{14});
  EXPECT_EQ(parcel.readPosition(), 0u);
  EXPECT_EQ(parcel.nextItemType(), ItemType::kString16);

  String16 text;
  EXPECT_EQ(parcel.readString16(&text), kOk);
  EXPECT_EQ(parcel.readInt32(&i32), kOk);
  EXPECT_EQ(i32, 4);
  // Reading past the end fails and keeps position 2.
  EXPECT_EQ(parcel.readInt32(&i32), kBadValue);  // at the end
  EXPECT_EQ(parcel.readPosition(), 2u);

  parcel.rewind();
  EXPECT_EQ(parcel.readPosition(), 0u);
  EXPECT_EQ(parcel.nextItemType(), ItemType::kString16);
}

TEST(Parcel, ReadString16YieldsTheNextStringOrEmptyWithoutMoving) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInterfaceToken(String16("token")), kOk);
  ASSERT_EQ(parcel.writeString16(String16("first")), kOk);
  ASSERT_EQ(parcel.writeString16(String16()), kOk);

  // This form returns an empty string for a mismatch, an empty item or the end alike, so only
  // readPosition tells them apart.
  EXPECT_TRUE(parcel.readString16().empty());  // a token is not a string
  EXPECT_EQ(parcel.readPosition(), 0u);
  String16 token;
  ASSERT_EQ(parcel.readInterfaceToken(&token), kOk);
  EXPECT_EQ(parcel.readString16(), String16("first"));
  EXPECT_EQ(parcel.readPosition(), 2u);
  EXPECT_TRUE(parcel.readString16().empty());  // an empty string item, consumed
  EXPECT_EQ(parcel.readPosition(), 3u);
  EXPECT_TRUE(parcel.readString16().empty());  // the end
  EXPECT_EQ(parcel.readPosition(), 3u);
}

TEST(Parcel, AppendRemainingItemsCopiesFromTheReadPositionToTheDamage) {
  Parcel source;
  ASSERT_EQ(source.writeInt32(1), kOk);
  ASSERT_EQ(source.writeString16(String16("two")), kOk);
  ASSERT_EQ(source.writeInt64(3), kOk);
  const uint8_t garbage[] = {0xFF, 0x02};
  // 0xFF is no tag, so these bytes damage the source after its three items.
  appendUnvalidatedBytes(source, garbage, sizeof(garbage));
  int32_t first = 0;
  ASSERT_EQ(source.readInt32(&first), kOk);

  Parcel target;
  ASSERT_EQ(target.writeInt32(0), kOk);
  // Copies from the source's read position 1 through its last valid item, leaving the damage
  // behind.
  EXPECT_EQ(target.appendRemainingItems(source), kOk);
  EXPECT_EQ(target.toString(), "Parcel(i32 0, s16 \"two\", i64 3)");
  EXPECT_FALSE(target.isDamaged());
  EXPECT_EQ(target.itemCount(), 3u);
  EXPECT_EQ(source.readPosition(), 1u);  // the source is not consumed

  // Appending to itself copies all three items from position 0, doubling the parcel.
  EXPECT_EQ(target.appendRemainingItems(target), kOk);  // from its own read position 0
  EXPECT_EQ(target.toString(), "Parcel(i32 0, s16 \"two\", i64 3, i32 0, s16 \"two\", i64 3)");
}

TEST(Parcel, AppendRemainingItemsRespectsTheLimit) {
  Parcel big;
  // The filler item alone fills the limit, so the target's existing five bytes leave no room.
  const Bytes filler(kMaxParcelBytes - 5, 0);
  ASSERT_EQ(big.writeByteArray(filler.data(), filler.size()), kOk);
  Parcel target;
  ASSERT_EQ(target.writeInt32(1), kOk);
  EXPECT_EQ(target.appendRemainingItems(big), kMessageTooLarge);
  // A refused append leaves the target unchanged.
  EXPECT_EQ(target.toString(), "Parcel(i32 1)");
}

TEST(Parcel, UnvalidatedBytesAreCheckedAsTheyArrive) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInt32(7), kOk);
  const uint8_t noItem[] = {0xFF};
  appendUnvalidatedBytes(parcel, noItem, sizeof(noItem));
  EXPECT_TRUE(parcel.isDamaged());
  // Items written behind damage stay unreadable.
  ASSERT_EQ(parcel.writeInt32(8), kOk);
  EXPECT_EQ(parcel.itemCount(), 1u);
  // Five bytes for i32 7, one damaged byte and five for i32 8: the bytes are stored but the item
  // count stays 1.
  EXPECT_EQ(parcel.encodedSize(), 11u);
  EXPECT_EQ(parcel.toString(), "Parcel(i32 7, <malformed at byte 5>)");
}

TEST(Parcel, BytesThatCompleteATruncatedItemMakeItReadable) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInt32(7), kOk);
  const uint8_t half[] = {0x02, 0x09, 0x00};
  // An i32 tag and two of its four payload bytes.
  appendUnvalidatedBytes(parcel, half, sizeof(half));
  EXPECT_EQ(parcel.toString(), "Parcel(i32 7, <malformed at byte 5>)");
  const uint8_t rest[] = {0x00, 0x00};
  appendUnvalidatedBytes(parcel, rest, sizeof(rest));
  EXPECT_FALSE(parcel.isDamaged());
  // The two missing bytes complete the item, so it is revalidated as i32 9.
  EXPECT_EQ(parcel.toString(), "Parcel(i32 7, i32 9)");
}

TEST(Parcel, CopiesAreIndependentValues) {
  Parcel original = everyKind();
  // The copy gets its own bytes and read position.
  Parcel copy = original;
  String16 token;
  ASSERT_EQ(copy.readInterfaceToken(&token), kOk);
  ASSERT_EQ(copy.writeInt32(1), kOk);
  EXPECT_EQ(original.readPosition(), 0u);
  EXPECT_EQ(original.itemCount(), 7u);
  EXPECT_EQ(copy.itemCount(), 8u);
}

// A parcel moved from, by construction or by assignment, is an empty parcel
// that can be read (nothing) and written again; its former counts and read
// position must not outlive the bytes that went with the move.
TEST(Parcel, AParcelMovedFromIsEmptyAndUsable) {
  // Each lambda moves out of the parcel one way, so the same checks cover both.
  const auto moveConstruct = [](Parcel& from) { Parcel to(std::move(from)); };
  const auto moveAssign = [](Parcel& from) {
    Parcel to;
    to = std::move(from);
  };
  const std::pair<const char*, void (*)(Parcel&)> moves[] = {{"constructed", moveConstruct},
                                                             {"assigned", moveAssign}};
  for (const auto& [how, move] : moves) {
    SCOPED_TRACE(how);
    Parcel parcel = everyKind();
    String16 token;
    ASSERT_EQ(parcel.readInterfaceToken(&token), kOk);
    move(parcel);
    // NOLINTBEGIN(bugprone-use-after-move): using the parcel moved from is the point
    EXPECT_EQ(parcel.itemCount(), 0u);
    EXPECT_EQ(parcel.readPosition(), 0u);
    EXPECT_EQ(parcel.nextItemType(), ItemType::kNone);
    EXPECT_EQ(parcel.toString(), "Parcel()");
    ASSERT_EQ(parcel.writeInt32(7), kOk);
    EXPECT_EQ(parcel.itemCount(), 1u);
    int32_t value = 0;
    ASSERT_EQ(parcel.readInt32(&value), kOk);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(parcel.toString(), "Parcel(i32 7)");
    // NOLINTEND(bugprone-use-after-move)
  }
}

// Writes count their items as they go rather than reading them back; after
// any mix of writes, appends and damage the counts must be what a fresh
// reading of the same bytes finds.
TEST(Parcel, CountsKeptWhileWritingMatchAFreshReadingOfTheBytes) {
  static constexpr uint8_t halfInt32[] = {0x02, 0x09, 0x00};
  static constexpr uint8_t noItem[] = {0xFF};
  struct Case {
    const char* name;
    void (*build)(Parcel&);
  };
  const Case cases[] = {
      {"every kind written", [](Parcel& p) { p = everyKind(); }},
      {"a write behind damage",
       [](Parcel& p) {
         ASSERT_EQ(p.writeInt32(1), kOk);
         appendUnvalidatedBytes(p, noItem, sizeof(noItem));
         ASSERT_EQ(p.writeString16(String16("x")), kOk);
       }},
      {"a write that completes a truncated item",
       [](Parcel& p) {
         ASSERT_EQ(p.writeInt32(1), kOk);
         appendUnvalidatedBytes(p, halfInt32, sizeof(halfInt32));
         ASSERT_EQ(p.writeInt32(0x02), kOk);  // its tag ends the i32, its value is no item
       }},
      {"items appended from the middle of another parcel",
       [](Parcel& p) {
         Parcel source = everyKind();
         String16 token;
         ASSERT_EQ(source.readInterfaceToken(&token), kOk);
         ASSERT_EQ(p.writeInt64(5), kOk);
         ASSERT_EQ(p.appendRemainingItems(source), kOk);
       }},
      {"items appended from a reader",
       [](Parcel& p) {
         const Parcel source = everyKind();
         ParcelReader reader(source);
         String16 token;
         ASSERT_EQ(reader.readInterfaceToken(&token), kOk);
         int32_t number = 0;
         ASSERT_EQ(reader.readInt32(&number), kOk);
         ASSERT_EQ(p.appendRemainingItems(reader), kOk);
       }},
      {"a parcel appended to itself",
       [](Parcel& p) {
         p = everyKind();
         ASSERT_EQ(p.appendRemainingItems(p), kOk);
       }},
      {"items appended behind damage",
       [](Parcel& p) {
         appendUnvalidatedBytes(p, halfInt32, sizeof(halfInt32));
         ASSERT_EQ(p.appendRemainingItems(everyKind()), kOk);
       }},
      {"a descriptor item appended",
       [](Parcel& p) {
         Parcel source;
         ASSERT_EQ(source.writeInt32(1), kOk);
         ASSERT_EQ(source.writeFileDescriptor(STDERR_FILENO), kOk);
         ASSERT_EQ(p.writeInt32(0), kOk);
         ASSERT_EQ(p.appendRemainingItems(source), kOk);
       }},
      {"descriptor and object items written",
       [](Parcel& p) {
         const uint8_t byte = 7;
         ASSERT_EQ(p.writeInt32(1), kOk);
         ASSERT_EQ(p.writeFileDescriptor(STDERR_FILENO), kOk);
         ASSERT_EQ(p.writeBlob(&byte, 1), kOk);
         ASSERT_EQ(p.writeStrongBinder(makeStrong<FakeLocal>(3)), kOk);
         ASSERT_EQ(p.writeStrongBinder(makeStrong<FakeRemote>(4)), kOk);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel written;
    c.build(written);
    Parcel read;
    (void)read.decode(written.encoded().data(), written.encodedSize());
    EXPECT_EQ(written.itemCount(), read.itemCount());
    EXPECT_EQ(written.isDamaged(), read.isDamaged());
    EXPECT_EQ(internal::ParcelAccess::descriptorItemCount(written),
              internal::ParcelAccess::descriptorItemCount(read));
    // The length of the valid prefix must agree as well as the counts.
    EXPECT_EQ(internal::ParcelAccess::validSize(written), internal::ParcelAccess::validSize(read));
  }
}

// A connection looks for objects in a received parcel only when decoding
// found some, so the count must see every object item a walk would.
TEST(Parcel, DecodingCountsTheItemsThatNameAnObject) {
  struct Case {
    const char* name;
    Bytes payload;  // two bytes of frame fields, then the parcel
    size_t objectItems;
  };
  const Case cases[] = {
      {"no items", {0xAA, 0xBB}, 0},
      {"numbers and a null object",
       {0xAA, 0xBB, 0x02, 1, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0},
       0},
      {"a handle and a local object",
       {0xAA, 0xBB, 0x05, 7, 0, 0, 0, 0, 0, 0, 0, 0x07, 9, 0, 0, 0, 0, 0, 0, 0},
       2},
      {"an object behind damage", {0xAA, 0xBB, 0xFF, 0x05, 7, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"fields longer than the payload (refused)", {0xAA}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = c.payload;
    Parcel parcel;
    // The sentinel 99 shows the count is written even when decodeTail refuses.
    size_t objectItems = 99;
    (void)internal::ParcelAccess::decodeTail(parcel, payload, 2, &objectItems);
    EXPECT_EQ(objectItems, c.objectItems);
  }
}

TEST(Parcel, DecodingATailReplacesEverythingAndTellsOversizeFromDamage) {
  struct Case {
    const char* name;
    Bytes payload;
    size_t offset;
    StatusCode status;
    const char* printed;
  };
  // Two frame bytes and a parcel one byte over the limit.
  Bytes oversized(2 + kMaxParcelBytes + 1, 0);
  const Case cases[] = {
      {"a parcel after the fields", {0xAA, 0xBB, 0x02, 9, 0, 0, 0}, 2, kOk, "Parcel(i32 9)"},
      {"no parcel after the fields", {0xAA, 0xBB}, 2, kOk, "Parcel()"},
      {"fields longer than the payload", {0xAA}, 2, kMalformedMessage, "Parcel()"},
      {"a parcel over the limit", oversized, 2, kMessageTooLarge, "Parcel()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items, objects, a descriptor and a read position to lose.
    Parcel parcel = everyKind();
    ASSERT_EQ(parcel.writeStrongBinder(makeStrong<FakeRemote>(7)), kOk);
    ASSERT_EQ(parcel.writeStrongBinder(makeStrong<FakeLocal>(9)), kOk);
    ASSERT_EQ(parcel.writeFileDescriptor(STDERR_FILENO), kOk);
    ASSERT_EQ(internal::ParcelAccess::objects(parcel).size(), 2u);
    String16 token;
    ASSERT_EQ(parcel.readInterfaceToken(&token), kOk);
    Bytes payload = c.payload;
    EXPECT_EQ(internal::ParcelAccess::decodeTail(parcel, payload, c.offset), c.status);
    // The payload is consumed in every case, including failures.
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(parcel.toString(), c.printed);
    // Read position, objects and descriptors are all reset along with the items.
    EXPECT_EQ(parcel.readPosition(), 0u);
    EXPECT_TRUE(internal::ParcelAccess::objects(parcel).empty());
    EXPECT_TRUE(internal::ParcelAccess::descriptors(parcel).empty());
  }
}

// appendBytes must copy every byte whatever the two buffers' offsets within a 4096-byte page.
TEST(ParcelItems, AppendsBytesWholeWhereverTheTwoBuffersLieInTheirPages) {
  Bytes source(1024 * 1024 - 5);
  // A pattern that drifts every 4099 bytes, so a misplaced or repeated block would not match.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31 + i / 4099);
  for (const size_t size : {size_t{100}, size_t{16 * 1024}, size_t{16 * 1024 + 1}, source.size()}) {
    for (const size_t skew : {size_t{0}, size_t{5}, size_t{255}, size_t{256}, size_t{2048}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(skew) + " past the source");
      Bytes out;
      // Reserving first keeps the padding resize from reallocating and moving out's page offset.
      out.reserve(size + 8192);
      // Starts the copy skew bytes past the source's place in a page.
      const auto place = [](const void* at) { return reinterpret_cast<uintptr_t>(at) % 4096; };
      // Example: with the source at offset 16 in its page, out at 0 and skew 5, the padding is 21
      // bytes, so the copy starts at offset 21.
      out.resize((place(source.data()) + skew + 4096 - place(out.data())) % 4096, 0xAA);
      const size_t before = out.size();
      parcel_items::appendBytes(source.data(), size, &out);
      // The appended length must equal size exactly, with the padding kept in front.
      ASSERT_EQ(out.size(), before + size);
      EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(size),
                             out.begin() + static_cast<std::ptrdiff_t>(before)));
    }
  }
}

}  // namespace
}  // namespace quorvel
