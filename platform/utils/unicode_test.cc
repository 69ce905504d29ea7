/*
 * Checks the UTF-8 and UTF-16 conversions and the escaper against case tables. Each table row
 * holds an input, the expected output and a label that SCOPED_TRACE names when a row fails.
 * Decoding is tested on valid text at every length bound and on malformed input, where each bad
 * byte becomes its own U+FFFD. Encoding is tested for the replacement of unpaired surrogates, the
 * escaper for the exact edges of each range it escapes, and single code points through a round
 * trip back to the same bytes.
 */
#include "quorvel/utils/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/utils/string16.h"

namespace quorvel {
namespace {

// Short alias so that rows of expected replacements stay readable.
constexpr char16_t R = kReplacementCharacter;

struct DecodeCase {
  const char* what;
  std::string utf8;
  std::u16string expected;
};

// Malformed input is replaced one byte at a time, not one U+FFFD per bad sequence: "\xE2\x82"
// gives two R. Decoding restarts at the next byte, so in "\xE2\x28\xA1" the 0x28 still decodes as
// '(' and the 0xA1 becomes a lone continuation. Overlong forms, encoded surrogates and values
// above U+10FFFF are refused byte by byte in the same way.
TEST(DecodeUtf8, DecodesValidTextAndReplacesEachInvalidByte) {
  const DecodeCase cases[] = {
      {"empty", "", u""},
      {"ascii", "demo.IEcho", u"demo.IEcho"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"two-byte bounds", "\xC2\x80\xDF\xBF", u"\u0080\u07FF"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"three-byte bounds", "\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uFFFF"},
      {"around surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
      {"four-byte as pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"four-byte bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
      {"lone continuation", "a\x80z", {u'a', R, u'z'}},
      {"run of continuations", "\x80\xBF", {R, R}},
      {"truncated two-byte at end", "a\xC3", {u'a', R}},
      {"truncated three-byte at end", "\xE2\x82", {R, R}},
      {"truncated four-byte at end", "\xF0\x9F\x98", {R, R, R}},
      {"truncated in the middle", "\xE2\x82z\xF0\x9F\x98!", {R, R, u'z', R, R, R, u'!'}},
      {"lead byte then lead byte", "\xC3\xC3\xA9", {R, u'\u00E9'}},
      {"overlong two-byte C0", "\xC0\xAF", {R, R}},
      {"overlong two-byte C1", "\xC1\xBF", {R, R}},
      {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}},
      {"overlong three-byte top", "\xE0\x9F\xBF", {R, R, R}},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", {R, R, R, R}},
      {"encoded high surrogate", "\xED\xA0\x80", {R, R, R}},
      {"encoded low surrogate", "\xED\xBF\xBF", {R, R, R}},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}},
      {"above U+10FFFF via F4", "\xF4\x90\x80\x80", {R, R, R, R}},
      {"F5 and above", "\xF5\x80\x80\x80\xFF\xFE", {R, R, R, R, R, R}},
      {"bad second continuation", "\xE2\x28\xA1", {R, u'(', R}},
      {"bad third continuation", "\xF0\x9F\x98\x28", {R, R, R, u'('}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The size is passed explicitly, so an embedded zero byte is decoded like any other character.
    EXPECT_EQ(decodeUtf8(c.utf8.data(), c.utf8.size()), c.expected);
  }
}

// The const char* constructor reads up to the first zero byte, and a null pointer gives an empty
// string instead of failing.
TEST(String16, DecodesZeroTerminatedUtf8AndTreatsNullAsEmpty) {
  EXPECT_EQ(String16("h\xC3\xA9\xF0\x9F\x98\x80").units(), u"h\u00E9\U0001F600");
  // Invalid bytes get the same per-byte replacement here as in decodeUtf8.
  EXPECT_EQ(String16("bad\xFF").units(), (std::u16string{u'b', u'a', u'd', R}));
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
  EXPECT_EQ(String16("a\0b").size(), 1u);  // stops at the terminator
}

// Strings compare unit by unit, and a proper prefix sorts first: 'C' (0x43) is below 'c' (0x63),
// and "a" is below "ab".
TEST(String16, OrdersByCodeUnits) {
  EXPECT_LT(String16("Colour"), String16("colour"));
  EXPECT_LT(String16("a"), String16("ab"));
  // U+FFFD sorts above any surrogate unit, unlike code point order would.
  EXPECT_LT(String16(u"\U0001F600", 2), String16(u"\uFFFD", 1));
  // A string built from UTF-8 equals one built from UTF-16 units with a length.
  EXPECT_EQ(String16("x"), String16(u"x", 1));
}

// A high surrogate is paired only with the low surrogate right after it. In "two highs then low"
// the first 0xD83D is followed by another high, so it becomes EF BF BD (U+FFFD in UTF-8), while
// the second pairs with 0xDE00 to make U+1F600.
TEST(AppendUtf16AsUtf8, CombinesPairsAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* what;
    std::u16string units;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii and zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two and three byte", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"highest pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"lone high at end", {u'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {"lone high before text", {0xD83D, u'x'}, "\xEF\xBF\xBDx"},
      {"lone low", {0xDE00, u'x'}, "\xEF\xBF\xBDx"},
      {"low then high", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then low", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The prefix checks that the function appends to the string and does not overwrite it.
    std::string out = "prefix:";
    appendUtf16AsUtf8(c.units.data(), c.units.size(), &out);
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

TEST(AppendUtf16Escaped, EscapesWhatATerminalWouldObeyAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::u16string units;
    QuoteEscaping quotes;
    std::string expected;
  };
  constexpr QuoteEscaping kNone = QuoteEscaping::kNone;
  constexpr QuoteEscaping kQuotes = QuoteEscaping::kQuoteAndBackslash;
  const Case cases[] = {
      {"plain text", u"demo.IEcho", kNone, "demo.IEcho"},
      {"named controls", u"a\nb\rc\td", kNone, "a\\nb\\rc\\td"},
      {"zero and other C0", std::u16string(u"\0\x01\x1b\x1f", 4), kNone,
       "\\u0000\\u0001\\u001b\\u001f"},
      {"delete and C1", u"\x7f\x80\x9b\x9f", kNone, "\\u007f\\u0080\\u009b\\u009f"},
      {"bidirectional controls", u"\u202a\u202e\u2066\u2069", kNone,
       "\\u202a\\u202e\\u2066\\u2069"},
      {"just outside the control ranges", u" ~\u00a0", kNone, " ~\xC2\xA0"},
      {"quote and backslash kept", u"\"\\u001b\"", kNone, "\"\\u001b\""},
      {"quote and backslash escaped", u"a\"b\\c", kQuotes, "a\\\"b\\\\c"},
      {"pair and unpaired surrogates",
       {0xD83D, 0xDE00, 0xDE00, u'\x1b'},
       kNone,
       "\xF0\x9F\x98\x80\xEF\xBF\xBD\\u001b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "prefix:";
    appendUtf16Escaped(c.units.data(), c.units.size(), c.quotes, &out);
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

// A code point above U+FFFF is escaped as its two surrogate units. U+1BCA0 less 0x10000 is 0xBCA0,
// so the high unit is 0xD800 + (0xBCA0 >> 10) = 0xD82F and the low unit is 0xDC00 + (0xBCA0 &
// 0x3FF) = 0xDCA0.
TEST(AppendUtf16Escaped, EscapesEveryInvisibleRangeAndNothingBesideIt) {
  struct Case {
    char32_t first;
    char32_t last;
    const char* firstEscape;
    const char* lastEscape;
    char32_t below;  // the neighbours just outside, shown as they are; 0 when unshowable
    char32_t above;
  };
  const Case cases[] = {
      {0x00AD, 0x00AD, "\\u00ad", "\\u00ad", 0x00AC, 0x00AE},
      {0x034F, 0x034F, "\\u034f", "\\u034f", 0x034E, 0x0350},
      {0x061C, 0x061C, "\\u061c", "\\u061c", 0x061B, 0x061D},
      {0x115F, 0x1160, "\\u115f", "\\u1160", 0x115E, 0x1161},
      {0x17B4, 0x17B5, "\\u17b4", "\\u17b5", 0x17B3, 0x17B6},
      {0x180B, 0x180F, "\\u180b", "\\u180f", 0x180A, 0x1810},
      {0x200B, 0x200F, "\\u200b", "\\u200f", 0x200A, 0x2010},
      {0x2028, 0x2029, "\\u2028", "\\u2029", 0x2027, 0},
      {0x202A, 0x202E, "\\u202a", "\\u202e", 0, 0x202F},
      {0x2060, 0x206F, "\\u2060", "\\u206f", 0x205F, 0x2070},
      {0x3164, 0x3164, "\\u3164", "\\u3164", 0x3163, 0x3165},
      {0xFE00, 0xFE0F, "\\ufe00", "\\ufe0f", 0xFDFF, 0xFE10},
      {0xFEFF, 0xFEFF, "\\ufeff", "\\ufeff", 0xFEFE, 0xFF00},
      {0xFFA0, 0xFFA0, "\\uffa0", "\\uffa0", 0xFF9F, 0xFFA1},
      {0xFFF0, 0xFFF8, "\\ufff0", "\\ufff8", 0xFFEF, 0xFFF9},
      {0x1BCA0, 0x1BCA3, "\\ud82f\\udca0", "\\ud82f\\udca3", 0x1BC9F, 0x1BCA4},
      {0x1D173, 0x1D17A, "\\ud834\\udd73", "\\ud834\\udd7a", 0x1D172, 0x1D17B},
      {0xE0000, 0xE0FFF, "\\udb40\\udc00", "\\udb43\\udfff", 0xDFFFF, 0xE1000},
  };
  // The code point goes through UTF-8 and the decoder, because the escaper takes UTF-16 units and
  // supplementary code points need a surrogate pair.
  const auto escaped = [](char32_t codePoint) {
    std::string utf8;
    appendCodePointAsUtf8(codePoint, &utf8);
    const std::u16string units = decodeUtf8(utf8.data(), utf8.size());
    std::string out;
    appendUtf16Escaped(units.data(), units.size(), QuoteEscaping::kNone, &out);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "range from U+" << uint32_t{c.first});
    EXPECT_EQ(escaped(c.first), c.firstEscape);
    EXPECT_EQ(escaped(c.last), c.lastEscape);
    for (const char32_t neighbour : {c.below, c.above}) {
      // A zero marks a neighbour that falls inside another escaped range, such as U+2029 and
      // U+202A at the meeting of two adjacent ranges, so there is no unescaped neighbour to check.
      if (neighbour == 0) continue;
      std::string raw;
      appendCodePointAsUtf8(neighbour, &raw);
      EXPECT_EQ(escaped(neighbour), raw) << std::hex << uint32_t{neighbour};
    }
  }
}

// Both ends of each encoded length are covered. For example 0x80 is 000 1000 0000, which splits
// into 110 00010 and 10 000000, giving C2 80.
TEST(AppendCodePointAsUtf8, EncodesEachLengthAtItsBounds) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [codePoint, expected] : cases) {
    std::string out;
    appendCodePointAsUtf8(codePoint, &out);
    EXPECT_EQ(out, expected) << static_cast<uint32_t>(codePoint);
    // And back again through the decoder.
    const std::u16string units = decodeUtf8(out.data(), out.size());
    std::string again;
    appendUtf16AsUtf8(units.data(), units.size(), &again);
    EXPECT_EQ(again, expected);
  }
}

}  // namespace
}  // namespace quorvel
