#include "quorvel/utils/unicode.h"

#include <cstdint>

namespace quorvel {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The shape of a sequence as told by its lead byte: how many continuation
// bytes follow, and the range the first of them must fall in. The narrower
// first ranges are what exclude overlong forms (E0, F0), encoded surrogates
// (ED) and values above U+10FFFF (F4).
struct LeadByte {
  size_t continuations;
  uint8_t firstLow;
  uint8_t firstHigh;
  char32_t payloadMask;
};

bool describeLeadByte(uint8_t lead, LeadByte* shape) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    *shape = {1, 0x80, 0xBF, 0x1F};
  } else if (lead == 0xE0) {
    *shape = {2, 0xA0, 0xBF, 0x0F};
  } else if (lead == 0xED) {
    *shape = {2, 0x80, 0x9F, 0x0F};
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    *shape = {2, 0x80, 0xBF, 0x0F};
  } else if (lead == 0xF0) {
    *shape = {3, 0x90, 0xBF, 0x07};
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    *shape = {3, 0x80, 0xBF, 0x07};
  } else if (lead == 0xF4) {
    *shape = {3, 0x80, 0x8F, 0x07};
  } else {
    return false;  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  return true;
}

// Decodes the multi-byte sequence starting at bytes[0]; returns its length,
// or 0 when no complete, valid sequence starts there.
size_t decodeSequence(const uint8_t* bytes, size_t available, char32_t* codePoint) {
  LeadByte shape{};
  if (!describeLeadByte(bytes[0], &shape) || shape.continuations >= available) return 0;
  char32_t value = bytes[0] & shape.payloadMask;
  for (size_t i = 1; i <= shape.continuations; ++i) {
    const uint8_t low = i == 1 ? shape.firstLow : 0x80;
    const uint8_t high = i == 1 ? shape.firstHigh : 0xBF;
    if (bytes[i] < low || bytes[i] > high) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  *codePoint = value;
  return shape.continuations + 1;
}

void appendCodePointAsUtf16(char32_t codePoint, std::u16string* out) {
  if (codePoint < 0x10000) {
    out->push_back(static_cast<char16_t>(codePoint));
    return;
  }
  const char32_t offset = codePoint - 0x10000;
  out->push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
  out->push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
}

// The code point at units[*index], which is then moved past it: a surrogate
// pair is combined, an unpaired surrogate gives U+FFFD.
char32_t nextCodePoint(const char16_t* units, size_t count, size_t* index) {
  const char16_t unit = units[(*index)++];
  if (isHighSurrogate(unit) && *index < count && isLowSurrogate(units[*index])) {
    const char32_t high = unit - 0xD800;
    const char32_t low = units[(*index)++] - 0xDC00;
    return 0x10000 + (high << 10) + low;
  }
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) return kReplacementCharacter;
  return unit;
}

void appendUnitEscape(char16_t unit, std::string* out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHexDigits[(unit >> shift) & 0xF]);
}

// The escape of one unshowable character: the three a reader knows by
// letter, else \u and four lowercase hex digits per UTF-16 unit.
void appendControlEscape(char32_t codePoint, std::string* out) {
  switch (codePoint) {
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default: {
      std::u16string units;
      appendCodePointAsUtf16(codePoint, &units);
      for (const char16_t unit : units) appendUnitEscape(unit, out);
    }
  }
}

}  // namespace

std::u16string decodeUtf8(const char* bytes, size_t count) {
  const auto* input = reinterpret_cast<const uint8_t*>(bytes);
  std::u16string out;
  out.reserve(count);
  size_t index = 0;
  while (index < count) {
    if (input[index] < 0x80) {
      out.push_back(input[index++]);
      continue;
    }
    char32_t codePoint = 0;
    const size_t length = decodeSequence(input + index, count - index, &codePoint);
    if (length == 0) {
      out.push_back(kReplacementCharacter);
      ++index;  // resynchronise at the very next byte
      continue;
    }
    appendCodePointAsUtf16(codePoint, &out);
    index += length;
  }
  return out;
}

void appendUtf16AsUtf8(const char16_t* units, size_t count, std::string* out) {
  size_t index = 0;
  while (index < count) appendCodePointAsUtf8(nextCodePoint(units, count, &index), out);
}

bool isTerminalControl(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
         (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

bool isInvisible(char32_t codePoint) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // The default-ignorable code points, in ascending order.
  static constexpr Range kInvisible[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x180B, 0x180F}, {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  for (const Range& range : kInvisible) {
    if (codePoint < range.first) return false;
    if (codePoint <= range.last) return true;
  }
  return false;
}

bool isUnshowable(char32_t codePoint) {
  return isTerminalControl(codePoint) || codePoint == 0x2028 || codePoint == 0x2029 ||
         isInvisible(codePoint);
}

void appendUtf16Escaped(const char16_t* units, size_t count, QuoteEscaping quotes,
                        std::string* out) {
  const bool escapeQuotes = quotes == QuoteEscaping::kQuoteAndBackslash;
  size_t index = 0;
  while (index < count) {
    const char32_t codePoint = nextCodePoint(units, count, &index);
    if (isUnshowable(codePoint)) {
      appendControlEscape(codePoint, out);
    } else if (escapeQuotes && (codePoint == '"' || codePoint == '\\')) {
      out->push_back('\\');
      out->push_back(static_cast<char>(codePoint));
    } else {
      appendCodePointAsUtf8(codePoint, out);
    }
  }
}

void appendCodePointAsUtf8(char32_t codePoint, std::string* out) {
  if (codePoint > kMaxCodePoint || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    codePoint = kReplacementCharacter;  // callers promise otherwise; stay well-formed anyway
  }
  if (codePoint < 0x80) {
    out->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace quorvel
