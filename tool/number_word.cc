#include "tool/number_word.h"

#include <cctype>

namespace tolvane {

uint32_t readNumberWord(const char* word) {
  const unsigned char* next = reinterpret_cast<const unsigned char*>(word);
  while (std::isspace(*next)) ++next;
  const bool negative = *next == '-';
  if (*next == '-' || *next == '+') ++next;
  // Unsigned arithmetic wraps instead of overflowing: the low 32 bits of the
  // exact value come out whatever its size.
  uint32_t magnitude = 0;
  for (; *next >= '0' && *next <= '9'; ++next)
    magnitude = magnitude * 10u + static_cast<uint32_t>(*next - '0');
  return negative ? 0u - magnitude : magnitude;
}

int32_t readInt32Word(const char* word) { return static_cast<int32_t>(readNumberWord(word)); }

}  // namespace tolvane
