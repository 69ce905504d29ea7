/*
 * Checks the wrapping integer reader and the reply-item parser, comparing each built parcel
 * through its toString dump.
 */
#include "services/reply_items.h"

#include <gtest/gtest.h>

#include "services/wrapping_integer.h"

namespace quorvel::services {
namespace {

TEST(ParseWrappingInteger, ReadsLikeAtoiButWrapsInsteadOfOverflowing) {
  struct Case {
    const char* text;
    uint64_t expected;
  };
  // Digits are read after leading blanks and a sign and stop at the first non-digit, so "-0x10"
  // reads only the 0; values beyond 64 bits wrap modulo 2^64, so 2^64+1 gives 1 and its negation
  // gives UINT64_MAX.
  const Case cases[] = {
      {"7", 7},
      {"-5", static_cast<uint64_t>(-5)},
      {"+3", 3},
      {"  12abc", 12},
      {"\t-0x10", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551617", 1},
      {"-18446744073709551617", UINT64_MAX},
      {"99999999999999999999999", 0x02c7e14af67fffffULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseWrappingInteger(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(ParseReplyItems, BuildsTheParcelTheWordsDescribe) {
  struct Case {
    const char* text;
    const char* dump;
  };
  // An empty text succeeds with no items, and any whitespace, tabs and newlines included,
  // separates the words.
  const Case cases[] = {
      {"", "Parcel()"},
      {"i32 7", "Parcel(i32 7)"},
      {"i32 4294967296", "Parcel(i32 0)"},
      {"i32 2147483648", "Parcel(i32 -2147483648)"},
      {"i32 x", "Parcel(i32 0)"},
      {"i64 -9", "Parcel(i64 -9)"},
      {"  s16 hello\ti32 -1\n null ", "Parcel(s16 \"hello\", i32 -1, null)"},
      {"null null", "Parcel(null, null)"},
  };
  for (const Case& c : cases) {
    Parcel parcel;
    std::string error;
    EXPECT_TRUE(parseReplyItems(c.text, &parcel, &error)) << c.text << ": " << error;
    EXPECT_EQ(parcel.toString(), c.dump) << c.text;
  }
}

TEST(ParseReplyItems, RejectsUnknownWordsAndMissingValues) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A bare number is read as a type word, and a null before s16 does not give it a value.
  const Case cases[] = {
      {"i16 3", "unknown reply item type 'i16' (expected i32, i64, s16 or null)"},
      {"7", "unknown reply item type '7' (expected i32, i64, s16 or null)"},
      {"i32", "reply item 'i32' needs a value"},
      {"null s16", "reply item 's16' needs a value"},
  };
  for (const Case& c : cases) {
    Parcel parcel;
    std::string error;
    EXPECT_FALSE(parseReplyItems(c.text, &parcel, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace quorvel::services
