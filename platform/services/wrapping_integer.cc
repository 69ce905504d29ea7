/*
 * Reads an atoi-style number with unsigned 64-bit arithmetic, so overflow wraps instead of being
 * undefined.
 */
#include "services/wrapping_integer.h"

#include <cctype>

namespace quorvel::services {

uint64_t parseWrappingInteger(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint64_t value = 0;  // unsigned arithmetic wraps by definition
  for (; *text >= '0' && *text <= '9'; ++text)
    value = value * 10 + static_cast<uint64_t>(*text - '0');
  // For example, "-1" gives 0 - 1, which is 2^64 - 1; its low 32 bits are 0xFFFFFFFF.
  return negative ? 0 - value : value;
}

}  // namespace quorvel::services
