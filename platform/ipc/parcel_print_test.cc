/*
 * Checks the one-line parcel dump by building parcels from hand-written byte encodings or through
 * Parcel's write calls, then comparing toString with exact expected text. Cases cover every item
 * kind, the kind word for a held descriptor, descriptor items decoded without descriptors, the
 * escaping of string units, the damage marker's offset, independence from the read position, and
 * print's stream output. Table-driven tests wrap each case in SCOPED_TRACE so a failure names its
 * case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "ipc/parcel_access.h"
#include "ipc/text_output_access.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/text_output.h"

namespace quorvel {
namespace {

using Bytes = std::vector<uint8_t>;

// One decode case: a label for the trace, the bytes handed to decode, and the exact line toString
// must give.
struct PrintCase {
  const char* what;
  Bytes encoded;
  std::string expected;
};

// Helpers spell out encoded items so each case shows exactly what is printed.
Bytes s16Item(std::u16string units, uint8_t tag = 0x04) {
  // Only the low byte of units.size() goes into the u32 count, with three zero bytes after it, so
  // callers keep strings under 256 units; tag 0x04 gives s16 and 0x01 gives a token.
  Bytes item = {tag, static_cast<uint8_t>(units.size()), 0, 0, 0};
  for (char16_t unit : units) {
    // Each unit is written low byte first, e.g. u'h' (0x0068) becomes 0x68, 0x00.
    item.push_back(static_cast<uint8_t>(unit & 0xFF));
    item.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return item;
}

// Concatenates items in order into one encoded parcel.
Bytes join(std::initializer_list<Bytes> items) {
  Bytes all;
  for (const Bytes& item : items) all.insert(all.end(), item.begin(), item.end());
  return all;
}

// The little-endian payloads show signedness, e.g. 00 00 00 80 is 0x80000000 and prints as i32
// -2147483648; an object handle of 0 prints as null, and a handle of all 0xFF bytes prints
// unsigned.
TEST(ParcelPrint, ShowsEachItemKindInOneLine) {
  const PrintCase cases[] = {
      {"empty", {}, "Parcel()"},
      {"token", s16Item(u"demo.IEcho", 0x01), "Parcel(token \"demo.IEcho\")"},
      {"i32", {0x02, 0x07, 0, 0, 0}, "Parcel(i32 7)"},
      {"negative i32", {0x02, 0x00, 0, 0, 0x80}, "Parcel(i32 -2147483648)"},
      {"i64", {0x03, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "Parcel(i64 -5)"},
      {"largest i64",
       {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "Parcel(i64 9223372036854775807)"},
      {"s16", s16Item(u"hi"), "Parcel(s16 \"hi\")"},
      {"empty s16", s16Item(u""), "Parcel(s16 \"\")"},
      {"null", {0x05, 0, 0, 0, 0, 0, 0, 0, 0}, "Parcel(null)"},
      {"object", {0x05, 12, 0, 0, 0, 0, 0, 0, 0}, "Parcel(object 12)"},
      {"largest object",
       {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "Parcel(object 18446744073709551615)"},
      {"local object", {0x07, 3, 0, 0, 0, 0, 0, 0, 0}, "Parcel(object local 3)"},
      {"bytes", {0x06, 3, 0, 0, 0, 0x01, 0xFF, 0x00}, "Parcel(bytes[3] 01ff00)"},
      {"empty bytes", {0x06, 0, 0, 0, 0}, "Parcel(bytes[0])"},
      {"several",
       join({s16Item(u"t", 0x01),
             {0x02, 7, 0, 0, 0},
             s16Item(u"hi"),
             {0x05, 0, 0, 0, 0, 0, 0, 0, 0}}),
       "Parcel(token \"t\", i32 7, s16 \"hi\", null)"},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.what);
    Parcel parcel;
    ASSERT_EQ(parcel.decode(c.encoded.data(), c.encoded.size()), kOk);
    EXPECT_EQ(parcel.toString(), c.expected);
  }
}

// One end of a new pipe or socket pair (the other end closed).
UniqueFd endOf(int (*make)(int[2])) {
  // Starting at -1 means a failed make still hands UniqueFd a defined value.
  int fds[2] = {-1, -1};
  EXPECT_EQ(make(fds), 0);
  ::close(fds[1]);
  // The read end is kept and the write end is already closed, so each case holds a single
  // descriptor.
  return UniqueFd(fds[0]);
}

int makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }
int makeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }

// Each case opens a fresh descriptor of one kind and writes it with writeFileDescriptor, so the
// parcel holds it and kindOf can name it.
TEST(ParcelPrint, ShowsWhatEachDescriptorIs) {
  struct Case {
    const char* what;
    std::function<UniqueFd()> open;
    std::string expected;
  };
  const Case cases[] = {
      {"pipe", [] { return endOf(makePipe); }, "Parcel(fd pipe)"},
      {"socket", [] { return endOf(makeSocketPair); }, "Parcel(fd socket)"},
      // The test program itself: a file in the build tree, on disk.
      {"file", [] { return UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); },
       "Parcel(fd file)"},
      {"memory", [] { return UniqueFd(::memfd_create("print-test", MFD_CLOEXEC)); },
       "Parcel(fd memory)"},
      {"directory", [] { return UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); },
       "Parcel(fd directory)"},
      {"device", [] { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); },
       "Parcel(fd device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UniqueFd fd = c.open();
    ASSERT_TRUE(fd.valid());
    Parcel parcel;
    ASSERT_EQ(parcel.writeFileDescriptor(fd.get()), kOk);
    EXPECT_EQ(parcel.toString(), c.expected);
  }
}

// Decoded bytes carry no descriptors, so appendDescription passes -1 for each descriptor item and
// only a bare "fd" is printed; the blob's 5 comes from its u64 count.
TEST(ParcelPrint, ShowsDescriptorItemsWithoutTheirDescriptors) {
  const PrintCase cases[] = {
      {"bare fd", {0x08}, "Parcel(fd)"},
      {"blob", {0x09, 5, 0, 0, 0, 0, 0, 0, 0}, "Parcel(blob[5])"},
      {"among items", {0x08, 0x02, 7, 0, 0, 0, 0x08}, "Parcel(fd, i32 7, fd)"},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.what);
    Parcel parcel;
    ASSERT_EQ(parcel.decode(c.encoded.data(), c.encoded.size()), kOk);
    EXPECT_EQ(parcel.toString(), c.expected);
  }
  // A blob written through the API also prints only its byte count, not its contents.
  Parcel written;
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(written.writeBlob(five, sizeof(five)), kOk);
  EXPECT_EQ(written.toString(), "Parcel(blob[5])");
}

TEST(ParcelPrint, EscapesQuotesBackslashesControlAndBidirectionalCharacters) {
  struct Case {
    const char* what;
    std::u16string units;
    std::string expected;
  };
  const Case cases[] = {
      {"quote and backslash", u"a\"b\\c", "s16 \"a\\\"b\\\\c\""},
      {"named controls", u"\n\r\t", "s16 \"\\n\\r\\t\""},
      {"zero unit", std::u16string(1, u'\0'), "s16 \"\\u0000\""},
      {"other C0 controls", u"\x01\x1b\x1f", "s16 \"\\u0001\\u001b\\u001f\""},
      {"delete and C1", u"\x7f\x80\x9f", "s16 \"\\u007f\\u0080\\u009f\""},
      {"just outside the ranges", u" ~\u00A0", "s16 \" ~\xC2\xA0\""},
      {"bidirectional controls", u"\u202E\u2066", "s16 \"\\u202e\\u2066\""},
      {"non-ASCII as UTF-8", u"\u00E9\u20AC", "s16 \"\xC3\xA9\xE2\x82\xAC\""},
      {"surrogate pair", u"\U0001F600", "s16 \"\xF0\x9F\x98\x80\""},
      {"unpaired high",
       {u'a', 0xD83D, u'b'},
       "s16 \"a\xEF\xBF\xBD"
       "b\""},
      {"unpaired low", {0xDE00}, "s16 \"\xEF\xBF\xBD\""},
      {"high at the end", {0xD83D}, "s16 \"\xEF\xBF\xBD\""},
      {"reversed pair", {0xDE00, 0xD83D}, "s16 \"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parcel parcel;
    ASSERT_EQ(parcel.writeString16(String16(c.units)), kOk);
    EXPECT_EQ(parcel.toString(), "Parcel(" + c.expected + ")");
  }
}

// Offsets traced: an i32 takes bytes 0 to 4, so the blob tag at byte 5 that lacks its 8-byte count
// is the damage; s16 "ok" takes 1 + 4 + 4 = 9 bytes, and the next string claims 9 units but holds
// one.
TEST(ParcelPrint, MarksWhereTheDamageStarts) {
  const PrintCase cases[] = {
      {"nothing readable", {0xFF}, "Parcel(<malformed at byte 0>)"},
      {"truncated first item", {0x02, 0x07}, "Parcel(<malformed at byte 0>)"},
      {"after one item", {0x02, 7, 0, 0, 0, 0x09}, "Parcel(i32 7, <malformed at byte 5>)"},
      {"truncated string", join({s16Item(u"ok"), {0x04, 9, 0, 0, 0, 0x61, 0x00}}),
       "Parcel(s16 \"ok\", <malformed at byte 9>)"},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.what);
    Parcel parcel;
    ASSERT_EQ(parcel.decode(c.encoded.data(), c.encoded.size()), kMalformedMessage);
    EXPECT_EQ(parcel.toString(), c.expected);
  }
}

// appendDescription walks from offset 0, so reading the first value changes nothing in the dump.
TEST(ParcelPrint, PrintsTheWholeParcelWhateverTheReadPosition) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInt32(1), kOk);
  ASSERT_EQ(parcel.writeInt32(2), kOk);
  int32_t first = 0;
  ASSERT_EQ(parcel.readInt32(&first), kOk);
  EXPECT_EQ(parcel.toString(), "Parcel(i32 1, i32 2)");
}

TEST(ParcelPrint, PrintWritesTheSameLineToTheStream) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeString16(String16("line\nbreak")), kOk);
  const uint8_t noItem[] = {0xEE};
  // The extra byte is a tag no item uses, so the parcel is damaged from byte 25: the 10-unit
  // string takes 1 + 4 + 20 bytes.
  appendUnvalidatedBytes(parcel, noItem, 1);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TextOutput& out = standardOutput();
  // redirect returns the previous target, which is restored once the line is flushed.
  const int previous = redirect(out, fds[1]);
  parcel.print(out, 0);
  // Without the flush, buffered text could stay in the stream after it is pointed back.
  out.flush();
  redirect(out, previous);
  ::close(fds[1]);
  // The write end is closed before reading, so the loop stops at end of file instead of blocking.
  std::string captured;
  char buffer[256];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof(buffer))) > 0) captured.append(buffer, got);
  ::close(fds[0]);
  EXPECT_EQ(captured, parcel.toString());
  EXPECT_EQ(captured, "Parcel(s16 \"line\\nbreak\", <malformed at byte 25>)");
}

}  // namespace
}  // namespace quorvel
