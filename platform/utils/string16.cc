/*
 * Measures zero-terminated UTF-8 with strlen and decodes it through decodeUtf8; null gives empty.
 */
#include "quorvel/utils/string16.h"

#include <cstring>

#include "quorvel/utils/unicode.h"

namespace quorvel {

String16::String16(const char* utf8)
    : units_(utf8 != nullptr ? decodeUtf8(utf8, std::strlen(utf8)) : std::u16string()) {}

}  // namespace quorvel
