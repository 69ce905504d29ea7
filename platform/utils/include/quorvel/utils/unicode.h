// Conversions between UTF-8 and UTF-16 shared by strings, parcel dumps and
// the tool. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include "quorvel/utils/export.h"

namespace quorvel {

inline constexpr char16_t kReplacementCharacter = 0xFFFD;

// UTF-8 to UTF-16 with the rules documented on String16(const char*).
QUORVEL_EXPORT std::u16string decodeUtf8(const char* bytes, size_t count);

// Appends the UTF-8 form of code units to out: surrogate pairs are combined,
// unpaired surrogates become U+FFFD. Every other unit, 0x0000 included, is
// encoded as it is.
QUORVEL_EXPORT void appendUtf16AsUtf8(const char16_t* units, size_t count, std::string* out);

// Appends the UTF-8 form of one code point (at most U+10FFFF, not a surrogate).
QUORVEL_EXPORT void appendCodePointAsUtf8(char32_t codePoint, std::string* out);

}  // namespace quorvel
