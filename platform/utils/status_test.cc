/*
 * Checks statusText and parseStatus against every named status, meaning both its display text and
 * its hyphenated name. It then checks unknown codes, the decimal path at both 32-bit limits, and
 * near-miss inputs that must be rejected without touching the output.
 */
#include "quorvel/utils/status.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Status, EveryNamedStatusHasItsTextAndParsesFromItsName) {
  struct Case {
    StatusCode code;
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {kOk, "ok", "ok"},
      {kPermissionDenied, "permission denied", "permission-denied"},
      {kNameNotFound, "no such name", "name-not-found"},
      {kNoMemory, "no memory", "no-memory"},
      {kBadValue, "bad value", "bad-value"},
      {kDeadObject, "dead object", "dead-object"},
      {kMalformedMessage, "malformed message", "malformed-message"},
      {kUnknownTransaction, "unknown transaction", "unknown-transaction"},
      {kLimitReached, "limit reached", "limit-reached"},
      {kMessageTooLarge, "message too large", "message-too-large"},
      {kTimedOut, "timed out", "timed-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(statusText(c.code), c.text);
    // Seeded with a value no case uses, so a parse that reports success without writing is caught.
    StatusCode parsed = 12345;
    ASSERT_TRUE(parseStatus(c.name, &parsed));
    EXPECT_EQ(parsed, c.code);
  }
}

TEST(Status, ValuesOutsideTheNamedSetAreUnknown) {
  // Includes both ends of the 32-bit range; -2147483647 - 1 spells the minimum without an
  // out-of-range literal.
  for (StatusCode code : {1, -3, -100, 2147483647, -2147483647 - 1}) {
    EXPECT_STREQ(statusText(code), "unknown status") << code;
  }
}

TEST(Status, ParsesSignedDecimalNumbersThatFitIn32Bits) {
  struct Case {
    const char* text;
    StatusCode expected;
  };
  // The negative limit is 2^31 and the positive one 2^31 - 1, so -2147483648 parses while
  // 2147483648 does not; -0 and leading zeros are accepted.
  const Case cases[] = {
      {"0", 0},
      {"-32", -32},
      {"+7", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-0", 0},
      {"0000000000000000012", 12},
  };
  for (const Case& c : cases) {
    StatusCode parsed = 99;
    EXPECT_TRUE(parseStatus(c.text, &parsed)) << c.text;
    EXPECT_EQ(parsed, c.expected) << c.text;
  }
}

TEST(Status, RejectsAnythingElseAndLeavesTheResultUntouched) {
  // Names match exactly and by case, so these fall through to parseDecimal, which rejects spaces,
  // letters, a doubled sign and magnitudes past the limit.
  const char* const rejected[] = {
      "",    "-",  "+",    "2147483648",  "-2147483649", "99999999999999999999", "12x",
      " 1",  "1 ", "0x10", "Dead-object", "dead object", "dead_object",          "timed-out ",
      "--1",
  };
  for (const char* text : rejected) {
    // Seeded so any write on a rejected input shows up.
    StatusCode parsed = 77;
    EXPECT_FALSE(parseStatus(text, &parsed)) << '"' << text << '"';
    EXPECT_EQ(parsed, 77) << text;
  }
  StatusCode parsed = 77;
  EXPECT_FALSE(parseStatus(nullptr, &parsed));
  EXPECT_EQ(parsed, 77);
}

}  // namespace
}  // namespace quorvel
