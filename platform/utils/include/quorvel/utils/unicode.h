// Conversions between UTF-8 and UTF-16 shared by strings, parcel dumps and
// the tool, and the escaping that keeps text a terminal would obey off the
// screen. Pure functions; thread-safe.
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

// True for a character a terminal acts on instead of showing, and so one that
// text from another process must never reach a screen as it is: the control
// characters U+0000..U+001F and U+007F..U+009F and the bidirectional controls
// U+202A..U+202E and U+2066..U+2069 (which reorder what follows them).
QUORVEL_EXPORT bool isTerminalControl(char32_t codePoint);

// True for a character that shows nothing: the default-ignorable code points
// (soft hyphen U+00AD, the zero-width and directional marks U+200B..U+200F,
// U+2060..U+206F, the byte order mark U+FEFF, variation selectors, tag
// characters U+E0000..U+E0FFF and the rest of that set). Two texts that
// differ only by these look the same on any screen.
QUORVEL_EXPORT bool isInvisible(char32_t codePoint);

// True for a character that must not reach a screen as it is: a terminal
// control, the line and paragraph separators U+2028 and U+2029 (which break
// a line), or an invisible character.
QUORVEL_EXPORT bool isUnshowable(char32_t codePoint);

// Which characters appendUtf16Escaped escapes besides the terminal controls.
enum class QuoteEscaping {
  kNone,               // '"' and '\' stay as they are
  kQuoteAndBackslash,  // '"' and '\' become \" and \\, for text shown between quotes
};

// As appendUtf16AsUtf8, but every unshowable character is written as an
// escape: line feed, carriage return and tab as \n, \r, \t, every other one
// as \u and four lowercase hex digits (\u0000, \u001b, \u2028, \u200b), one
// such escape per UTF-16 unit beyond U+FFFF (U+E0001 is \udb40\udc01). The
// result stays on one line, cannot move the cursor or reorder what is printed
// after it, and shows every character that is there.
QUORVEL_EXPORT void appendUtf16Escaped(const char16_t* units, size_t count, QuoteEscaping quotes,
                                       std::string* out);

// Appends the UTF-8 form of one code point (at most U+10FFFF, not a surrogate).
QUORVEL_EXPORT void appendCodePointAsUtf8(char32_t codePoint, std::string* out);

}  // namespace quorvel
