// wire::isValidServiceName (declared in wire/wire_format.h), in a file of its
// own so that a program linking the static wire library for the rule alone
// takes no frame code with it.
#include "quorvel/utils/unicode.h"
#include "wire/wire_format.h"

namespace quorvel::wire {

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool isValidServiceName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i];
    char32_t codePoint = unit;
    if (isHighSurrogate(unit) && i + 1 < name.size() && isLowSurrogate(name[i + 1])) {
      codePoint = 0x10000 + ((unit - 0xD800) << 10) + (name[++i] - 0xDC00);
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      return false;
    }
    if (isUnshowable(codePoint)) return false;
  }
  return true;
}

}  // namespace quorvel::wire
