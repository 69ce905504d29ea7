/*
 * Tests the frame wire format end to end at the byte level. The fixed header is decoded and
 * refused for bad sizes, kinds and descriptor counts. FrameWriter lays little-endian fields after
 * the header, either into a fresh buffer or appended in place, and leaves its output untouched
 * when the payload passes kMaxFramePayload. PayloadReader reads those fields back and latches on
 * its first failed read. Service names are checked for length and unwanted characters, and
 * transaction fields are checked to change with the peer's protocol version. The local helpers
 * build raw headers and strip them from finished frames, so tests compare exact bytes.
 */
#include "wire/wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/utils/unicode.h"

namespace quorvel::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a raw header the way the decoder expects it: payload size (4 bytes), kind (2), descriptor
// count (2) and serial (4), each least significant byte first, 12 bytes in all. Shifting by 8 * i
// and truncating to uint8_t takes byte i of the value.
Bytes header(uint32_t payloadSize, uint16_t kind, uint16_t descriptors, uint32_t serial) {
  Bytes bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(payloadSize >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(kind >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<uint8_t>(descriptors >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(serial >> (8 * i)));
  return bytes;
}

// Each case changes one field at its boundary, so a wrong status points at the check that drifted;
// the other fields stay at values the decoder accepts.
TEST(FrameHeader, DecodesKnownKindsAndRefusesBadOnes) {
  struct Case {
    const char* what;
    Bytes bytes;
    StatusCode status;
  };
  const Case cases[] = {
      {"first kind", header(0, 1, 0, 0), kOk},
      {"last kind, largest payload", header(kMaxFramePayload, 22, 0, 0xFFFFFFFF), kOk},
      {"payload one byte too large", header(kMaxFramePayload + 1, 9, 0, 1), kMessageTooLarge},
      {"largest declared payload", header(0xFFFFFFFF, 9, 0, 1), kMessageTooLarge},
      {"kind 0", header(4, 0, 0, 1), kMalformedMessage},
      {"kind past the last", header(4, 31, 0, 1), kMalformedMessage},
      {"descriptors at the limit", header(4, 9, kMaxDescriptorsPerFrame, 1), kOk},
      {"descriptors past the limit", header(4, 9, kMaxDescriptorsPerFrame + 1, 1),
       kMalformedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the helper itself: if kFrameHeaderSize changed, every case would feed the decoder a
    // header of the wrong length.
    ASSERT_EQ(c.bytes.size(), kFrameHeaderSize);
    FrameHeader decoded;
    EXPECT_EQ(decodeFrameHeader(c.bytes.data(), &decoded), c.status);
  }
  FrameHeader decoded;
  // Every field holds a distinct value and the serial has four distinct bytes, so swapped fields
  // or a byte-order mistake show up as a wrong value.
  ASSERT_EQ(decodeFrameHeader(header(300, 10, 40, 0x01020304).data(), &decoded), kOk);
  EXPECT_EQ(decoded.payloadSize, 300u);
  EXPECT_EQ(decoded.descriptorCount, 40u);
  // Kind 10 decodes to kInvokeReply, while kind 9 is what FrameWriter writes for kInvoke in the
  // tests below.
  EXPECT_EQ(decoded.kind, FrameKind::kInvokeReply);
  EXPECT_EQ(decoded.serial, 0x01020304u);
}

TEST(FrameWriter, WritesTheHeaderAndLittleEndianFields) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInt32(5), kOk);
  FrameWriter writer(FrameKind::kInvoke, 0x0A0B0C0D);
  // The calls chain because each writer method returns the writer. Fields go into the payload in
  // call order, with no padding between them.
  writer.u8(0xEE).u32(0x11223344).i32(-2).u64(0x0102030405060708).string(String16("hi"));
  writer.parcel(parcel);
  Bytes frame;
  ASSERT_EQ(writer.finish(&frame), kOk);
  // The payload size is the field widths in write order: u8 is 1, u32 and i32 are 4 each, u64 is
  // 8, the string is a 4-byte unit count plus two UTF-16 units of 2 bytes, and the parcel encodes
  // to 5 bytes.
  Bytes expected = header(1 + 4 + 4 + 8 + 4 + 4 + 5, 9, 0, 0x0A0B0C0D);
  // Little-endian means 0x11223344 is written as 44 33 22 11, and -2 as the two's-complement bytes
  // FE FF FF FF.
  const Bytes payload = {0xEE, 0x44, 0x33, 0x22, 0x11, 0xFE, 0xFF, 0xFF, 0xFF, 0x08,
                         0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00,
                         0x00, 0x68, 0x00, 0x69, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(frame, expected);
}

// A payload of exactly kMaxFramePayload is accepted, and one byte more is refused.
TEST(FrameWriter, RefusesAPayloadOverTheLimit) {
  const Bytes big(kMaxFramePayload, 0);
  FrameWriter atLimit(FrameKind::kInvoke, 1);
  atLimit.bytes(big.data(), big.size());
  Bytes frame;
  EXPECT_EQ(atLimit.finish(&frame), kOk);
  EXPECT_EQ(frame.size(), kFrameHeaderSize + kMaxFramePayload);

  FrameWriter overLimit(FrameKind::kInvoke, 1);
  overLimit.bytes(big.data(), big.size()).u8(0);
  Bytes untouched = {1, 2, 3};
  // The failed finish must leave the caller's buffer as it was, not cleared and not partly
  // written; the three-byte sentinel proves this.
  EXPECT_EQ(overLimit.finish(&untouched), kMessageTooLarge);
  EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

// A writer given a buffer appends its frame after the bytes already there. The two leading bytes
// show that earlier frames are kept.
TEST(FrameWriter, BuildsFramesInPlaceAfterTheOnesBeforeAndTakesBackOneOverTheLimit) {
  Bytes frames = {0xAA, 0xBB};
  FrameWriter first(FrameKind::kInvoke, 7, &frames);
  // descriptorCount sets the header's descriptor field (2 in the expected header below) without
  // adding payload bytes.
  first.descriptorCount(2).u32(0x01020304);
  ASSERT_EQ(first.finishInPlace(), kOk);
  Bytes expected = {0xAA, 0xBB};
  const Bytes firstFrame = header(4, 9, 2, 7);
  expected.insert(expected.end(), firstFrame.begin(), firstFrame.end());
  expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(frames, expected);

  const Bytes big(kMaxFramePayload, 0);
  FrameWriter overLimit(FrameKind::kInvoke, 8, &frames);
  overLimit.bytes(big.data(), big.size()).u8(0);
  // The refused frame is taken back out of the shared buffer, so the frame already built there
  // stays exactly as it was.
  EXPECT_EQ(overLimit.finishInPlace(), kMessageTooLarge);
  EXPECT_EQ(frames, expected);
}

// Round-trips every field type through FrameWriter and PayloadReader. The reader is given only the
// payload, after the header.
TEST(PayloadReader, ReadsWhatFrameWriterWrote) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeString16(String16("p")), kOk);
  FrameWriter writer(FrameKind::kTransaction, 1);
  writer.u8(7).u32(8).i32(-9).u64(10).string(std::u16string(u"name")).parcel(parcel);
  Bytes frame;
  ASSERT_EQ(writer.finish(&frame), kOk);

  PayloadReader reader(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize);
  uint8_t u8 = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  std::u16string name;
  Parcel read;
  EXPECT_TRUE(reader.u8(&u8));
  EXPECT_TRUE(reader.u32(&u32));
  EXPECT_TRUE(reader.i32(&i32));
  EXPECT_TRUE(reader.u64(&u64));
  EXPECT_TRUE(reader.string(&name, kMaxNameUnits));
  // Checked before the parcel is read: what is left must be exactly the parcel's encoding, which
  // shows each earlier read took its exact width.
  EXPECT_EQ(reader.remaining(), parcel.encodedSize());
  EXPECT_TRUE(reader.parcel(&read));
  EXPECT_TRUE(reader.atEnd());
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(u32, 8u);
  EXPECT_EQ(i32, -9);
  EXPECT_EQ(u64, 10u);
  EXPECT_EQ(name, u"name");
  EXPECT_EQ(read.toString(), "Parcel(s16 \"p\")");
}

// Once a read fails, the reader stays failed. The failed read leaves both its output and the read
// position unchanged.
TEST(PayloadReader, AFailedReadLatchesAndConsumesNothing) {
  const Bytes payload = {1, 2, 3, 4, 5, 6};
  PayloadReader reader(payload.data(), payload.size());
  uint64_t u64 = 99;
  EXPECT_FALSE(reader.u64(&u64));  // only six bytes
  EXPECT_EQ(u64, 99u);
  EXPECT_EQ(reader.remaining(), 6u);
  uint8_t u8 = 0;
  EXPECT_FALSE(reader.u8(&u8));  // would fit, but the reader has failed
  EXPECT_FALSE(reader.ok());
}

// Every case must fail without touching the output string, which starts as "before", and must put
// the reader into its failed state.
TEST(PayloadReader, RefusesStringsLongerThanAllowedOrThanTheBytesLeft) {
  struct Case {
    const char* what;
    Bytes payload;
    size_t maxUnits;
  };
  const Case cases[] = {
      {"over the unit limit", {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}, 2},
      {"count past the end", {3, 0, 0, 0, 'a', 0, 'b', 0}, 10},
      {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, SIZE_MAX},
      {"count itself cut short", {3, 0}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PayloadReader reader(c.payload.data(), c.payload.size());
    std::u16string text = u"before";
    EXPECT_FALSE(reader.string(&text, c.maxUnits));
    EXPECT_EQ(text, u"before");
    EXPECT_FALSE(reader.ok());
  }
}

// The parcel keeps the items it decoded before the bad byte: the i32 read from bytes 1 to 4, then
// the marker for byte 5 (0xFF). The reader still reports failure.
TEST(PayloadReader, RefusesAMalformedParcelButKeepsItsGoodItems) {
  const Bytes payload = {0x02, 1, 0, 0, 0, 0xFF};
  PayloadReader reader(payload.data(), payload.size());
  Parcel parcel;
  EXPECT_FALSE(reader.parcel(&parcel));
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(parcel.toString(), "Parcel(i32 1, <malformed at byte 5>)");
}

// Names of 1 to kMaxNameUnits UTF-16 units are accepted. Control characters, the line and
// paragraph separators, bidirectional embedding, override and isolate controls, NUL and unpaired
// or reversed surrogates are refused. Each range is tested at its edges.
TEST(ServiceName, AcceptsOneTo255UnitsOfReadableText) {
  struct Case {
    const char* what;
    std::u16string name;
    bool valid;
  };
  const Case cases[] = {
      {"one unit", u"a", true},
      {"longest", std::u16string(kMaxNameUnits, u'x'), true},
      {"surrogate pair", u"\U0001F600.name", true},
      {"printable edges", u" ~\u00a0\u2027\u202f\u205f\u2070\ufffd", true},
      {"empty", u"", false},
      {"too long", std::u16string(kMaxNameUnits + 1, u'x'), false},
      {"zero unit", std::u16string(u"a\0b", 3), false},
      {"C0 control", u"a\x1b[2J", false},
      {"line feed", u"a\nb", false},
      {"delete", u"a\x7f", false},
      {"C1 control", u"a\x9b", false},
      {"last C1 control", u"a\x9f", false},
      {"line separator", u"a\u2028", false},
      {"paragraph separator", u"a\u2029", false},
      {"first embedding control", u"a\u202a", false},
      {"right-to-left override", u"a\u202e", false},
      {"first isolate", u"a\u2066", false},
      {"last isolate", u"a\u2069", false},
      {"unpaired high", {u'a', 0xD83D}, false},
      {"unpaired high before text", {0xD83D, u'a'}, false},
      {"unpaired low", {0xDE00, u'a'}, false},
      {"reversed pair", {0xDE00, 0xD83D}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidServiceName(c.name), c.valid) << c.what;
}

// Each case is one range of invisible code points. Both ends must be refused and the code points
// just outside must be accepted, which pins the bounds exactly.
TEST(ServiceName, RefusesEveryInvisibleCharacterAndAcceptsItsNeighbours) {
  // Each range's first and last code point, then the neighbours just outside.
  struct Case {
    char32_t first;
    char32_t last;
    char32_t below;
    char32_t above;
  };
  const Case cases[] = {
      {0x00AD, 0x00AD, 0x00AC, 0x00AE},     {0x034F, 0x034F, 0x034E, 0x0350},
      {0x061C, 0x061C, 0x061B, 0x061D},     {0x115F, 0x1160, 0x115E, 0x1161},
      {0x17B4, 0x17B5, 0x17B3, 0x17B6},     {0x180B, 0x180F, 0x180A, 0x1810},
      {0x200B, 0x200F, 0x200A, 0x2010},     {0x2060, 0x206F, 0x205F, 0x2070},
      {0x3164, 0x3164, 0x3163, 0x3165},     {0xFE00, 0xFE0F, 0xFDFF, 0xFE10},
      {0xFEFF, 0xFEFF, 0xFEFE, 0xFF00},     {0xFFA0, 0xFFA0, 0xFF9F, 0xFFA1},
      {0xFFF0, 0xFFF8, 0xFFEF, 0xFFF9},     {0x1BCA0, 0x1BCA3, 0x1BC9F, 0x1BCA4},
      {0x1D173, 0x1D17A, 0x1D172, 0x1D17B}, {0xE0000, 0xE0FFF, 0xDFFFF, 0xE1000},
  };
  // Puts the code point after "a" so it is never the whole name, then converts it to UTF-8 and
  // back. Code points above 0xFFFF therefore arrive as surrogate pairs, as they would from a
  // client.
  const auto name = [](char32_t codePoint) {
    std::string utf8 = "a";
    appendCodePointAsUtf8(codePoint, &utf8);
    return decodeUtf8(utf8.data(), utf8.size());
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(isValidServiceName(name(c.first))) << std::hex << uint32_t{c.first};
    EXPECT_FALSE(isValidServiceName(name(c.last))) << std::hex << uint32_t{c.last};
    EXPECT_TRUE(isValidServiceName(name(c.below))) << std::hex << uint32_t{c.below};
    EXPECT_TRUE(isValidServiceName(name(c.above))) << std::hex << uint32_t{c.above};
  }
}

// Returns only the payload bytes, so they can be compared with a literal and fed to a
// PayloadReader. Because EXPECT_EQ is used, a failed finish is reported without stopping the test.
Bytes transactionPayload(const TransactionFields& fields, uint32_t peerVersion) {
  FrameWriter writer(FrameKind::kTransaction, 1);
  writeTransactionFields(writer, fields, peerVersion);
  Bytes frame;
  EXPECT_EQ(writer.finish(&frame), kOk);
  return Bytes(frame.begin() + kFrameHeaderSize, frame.end());
}

TEST(TransactionFields, CarryTheCallerToEveryPeerButTheLegacyOnes) {
  // The initializer fills objectId, code, flags and then the caller's uid, gid and pid in that
  // order.
  const TransactionFields fields{0x0102030405060708, 3, 1, {65534, 100, 4242}};
  const Bytes current = transactionPayload(fields, kProtocolVersion);
  // The layout is an 8-byte objectId, code 3 and flags 1 at 4 bytes each, then uid 65534 (FE FF 00
  // 00), gid 100 and pid 4242 (0x1092) at 4 bytes each: 28 bytes.
  EXPECT_EQ(current, (Bytes{8, 7, 6,    5,    4, 3, 2,   1, 3, 0, 0,    0,    1, 0,
                            0, 0, 0xfe, 0xff, 0, 0, 100, 0, 0, 0, 0x92, 0x10, 0, 0}));
  EXPECT_EQ(current.size(), kTransactionFixedBytes);
  EXPECT_EQ(transactionPayload(fields, kCallerFieldsVersion), current);
  // Legacy peers get only the first kLegacyTransactionFixedBytes, so the caller fields at the end
  // are left out.
  EXPECT_EQ(transactionPayload(fields, kLegacyProtocolVersion),
            Bytes(current.begin(), current.begin() + kLegacyTransactionFixedBytes));

  PayloadReader reader(current.data(), current.size());
  TransactionFields read;
  ASSERT_TRUE(readTransactionFields(reader, &read));
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(read.objectId, fields.objectId);
  EXPECT_EQ(read.code, 3u);
  EXPECT_EQ(read.flags, 1u);
  EXPECT_EQ(read.caller.uid, 65534u);
  EXPECT_EQ(read.caller.gid, 100u);
  EXPECT_EQ(read.caller.pid, 4242);

  const Bytes legacy = transactionPayload(fields, kLegacyProtocolVersion);
  PayloadReader shortReader(legacy.data(), legacy.size());
  // Reading expects the caller fields, so a legacy-length payload is refused.
  EXPECT_FALSE(readTransactionFields(shortReader, &read));
}

// Known kinds are exactly 1 to 30. 0, 31 and the largest uint16_t value are checked as unknown.
TEST(FrameKind, KnowsExactlyTheDefinedKinds) {
  EXPECT_FALSE(isKnownFrameKind(0));
  for (uint16_t kind = 1; kind <= 30; ++kind) EXPECT_TRUE(isKnownFrameKind(kind)) << kind;
  EXPECT_FALSE(isKnownFrameKind(31));
  EXPECT_FALSE(isKnownFrameKind(0xFFFF));
}

}  // namespace
}  // namespace quorvel::wire
