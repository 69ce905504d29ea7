// Reading the numbers of reply-item words the way atoi does (leading blanks,
// an optional sign, the digits up to the first non-digit, 0 for none), except
// that the value wraps modulo 2^64 instead of overflowing, so every input has
// a defined result. Pure function; thread-safe.
#pragma once

#include <cstdint>

namespace quorvel::services {

// The value modulo 2^64; a caller wanting 32 bits keeps the low 32 (the same
// as reading modulo 2^32). text must not be null.
uint64_t parseWrappingInteger(const char* text);

}  // namespace quorvel::services
