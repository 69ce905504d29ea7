#include "quorvel/utils/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/utils/string16.h"

namespace quorvel {
namespace {

constexpr char16_t R = kReplacementCharacter;

struct DecodeCase {
  const char* what;
  std::string utf8;
  std::u16string expected;
};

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
    EXPECT_EQ(decodeUtf8(c.utf8.data(), c.utf8.size()), c.expected);
  }
}

TEST(String16, DecodesZeroTerminatedUtf8AndTreatsNullAsEmpty) {
  EXPECT_EQ(String16("h\xC3\xA9\xF0\x9F\x98\x80").units(), u"h\u00E9\U0001F600");
  EXPECT_EQ(String16("bad\xFF").units(), (std::u16string{u'b', u'a', u'd', R}));
  EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
  EXPECT_EQ(String16("a\0b").size(), 1u);  // stops at the terminator
}

TEST(String16, OrdersByCodeUnits) {
  EXPECT_LT(String16("Colour"), String16("colour"));
  EXPECT_LT(String16("a"), String16("ab"));
  // U+FFFD sorts above any surrogate unit, unlike code point order would.
  EXPECT_LT(String16(u"\U0001F600", 2), String16(u"\uFFFD", 1));
  EXPECT_EQ(String16("x"), String16(u"x", 1));
}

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
      {"just outside every range", u" ~\u00a0\u2029\u202f\u2065\u206a", kNone,
       " ~\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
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
