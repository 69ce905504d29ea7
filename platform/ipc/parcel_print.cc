// Parcel::print and toString: the one-line dump shown to people, e.g.
//   Parcel(token "demo.IEcho", i32 7, s16 "hi", null, object 12, bytes[2] 01ff)
// and, for a damaged parcel, the items before the damage and then
//   <malformed at byte N>
// where N is the damage's offset within the encoded parcel.
#include <charconv>

#include "ipc/parcel.h"
#include "ipc/parcel_items.h"
#include "ipc/text_output.h"
#include "utils/unicode.h"

namespace quorvel {
namespace {

using parcel_items::ItemView;

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Integer>
void appendDecimal(Integer value, std::string* line) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  line->append(digits, result.ptr);
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendEscapedCodePoint(char32_t codePoint, std::string* line) {
  switch (codePoint) {
    case U'"':
      line->append("\\\"");
      return;
    case U'\\':
      line->append("\\\\");
      return;
    case U'\n':
      line->append("\\n");
      return;
    case U'\r':
      line->append("\\r");
      return;
    case U'\t':
      line->append("\\t");
      return;
    default:
      break;
  }
  const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
  if (control) {
    line->append("\\u00");
    line->push_back(kHexDigits[codePoint >> 4]);
    line->push_back(kHexDigits[codePoint & 0xF]);
    return;
  }
  appendCodePointAsUtf8(codePoint, line);
}

// The units in double quotes, pairs combined, unpaired surrogates as U+FFFD.
void appendQuotedUnits(const std::u16string& units, std::string* line) {
  line->push_back('"');
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t codePoint = units[i];
    if (isHighSurrogate(codePoint) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (isHighSurrogate(codePoint) || isLowSurrogate(codePoint)) {
      codePoint = kReplacementCharacter;
    }
    appendEscapedCodePoint(codePoint, line);
  }
  line->push_back('"');
}

void appendHex(const uint8_t* bytes, size_t count, std::string* line) {
  for (size_t i = 0; i < count; ++i) {
    line->push_back(kHexDigits[bytes[i] >> 4]);
    line->push_back(kHexDigits[bytes[i] & 0xF]);
  }
}

void appendItem(const ItemView& item, std::string* line) {
  switch (item.type) {
    case ItemType::kInterfaceToken:
      line->append("token ");
      appendQuotedUnits(parcel_items::unitsOf(item), line);
      break;
    case ItemType::kString16:
      line->append("s16 ");
      appendQuotedUnits(parcel_items::unitsOf(item), line);
      break;
    case ItemType::kInt32:
      line->append("i32 ");
      appendDecimal(static_cast<int32_t>(static_cast<uint32_t>(item.number)), line);
      break;
    case ItemType::kInt64:
      line->append("i64 ");
      appendDecimal(static_cast<int64_t>(item.number), line);
      break;
    case ItemType::kObject:
      if (item.number == 0) {
        line->append("null");
      } else {
        line->append("object ");
        appendDecimal(item.number, line);
      }
      break;
    case ItemType::kBytes:
      line->append("bytes[");
      appendDecimal(item.count, line);
      line->push_back(']');
      if (item.count > 0) line->push_back(' ');
      appendHex(item.data, item.count, line);
      break;
    case ItemType::kNone:
      break;  // never a valid item
  }
}

}  // namespace

void Parcel::appendDescription(std::string* line) const {
  line->append("Parcel(");
  ItemView item;
  size_t offset = 0;
  const char* separator = "";
  while (parcel_items::viewItem(bytes_.data(), validBytes_, offset, &item)) {
    line->append(separator);
    appendItem(item, line);
    offset += item.size;
    separator = ", ";
  }
  if (isDamaged()) {
    line->append(separator);
    line->append("<malformed at byte ");
    appendDecimal(validBytes_, line);
    line->push_back('>');
  }
  line->push_back(')');
}

void Parcel::print(TextOutput& out, uint32_t flags) const {
  (void)flags;  // reserved
  const std::string line = toString();
  out.write(line.data(), line.size());
}

std::string Parcel::toString() const {
  std::string line;
  // Byte arrays print in twice their encoded size; escapes may grow it more.
  line.reserve(16 + 2 * validBytes_);
  appendDescription(&line);
  return line;
}

}  // namespace quorvel
