// Reading a number from a command-line word (a transaction code, an "i32"
// value, a launch flags value) the way atoi reads it, but without its
// undefined behaviour on overflow. Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace tolvane {

// Skips leading white space (isspace), takes an optional '+' or '-', then
// decimal digits up to the first non-digit; no digits give 0. The value is
// taken modulo 2^32 however many digits there are, so "4294967295" and "-1"
// both give 0xFFFFFFFF. word must not be null.
uint32_t readNumberWord(const char* word);

// The same 32 bits read as a signed integer: "4294967295" gives -1.
int32_t readInt32Word(const char* word);

}  // namespace tolvane
