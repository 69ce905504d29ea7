// Parcel::print and toString: the one-line dump shown to people, e.g.
//   Parcel(token "demo.IEcho", i32 7, s16 "hi", null, object 12, bytes[2] 01ff)
//   Parcel(fd pipe, fd, blob[5])
// A descriptor item shows what the descriptor the parcel holds for it is
// (pipe, socket, file, memory, directory, device, other), or a bare "fd"
// when the parcel holds none for it (a copy of the bytes alone).
// and, for a damaged parcel, the items before the damage and then
//   <malformed at byte N>
// where N is the damage's offset within the encoded parcel.
#include <charconv>

#include "base/unique_fd.h"
#include "ipc/descriptor_io.h"
#include "ipc/parcel_items.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/text_output.h"
#include "quorvel/utils/unicode.h"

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

// The units in double quotes, with quotes, backslashes and every character a
// terminal would act on escaped, so the dump is one line whatever it holds.
void appendQuotedUnits(const std::u16string& units, std::string* line) {
  line->push_back('"');
  appendUtf16Escaped(units.data(), units.size(), QuoteEscaping::kQuoteAndBackslash, line);
  line->push_back('"');
}

void appendHex(const uint8_t* bytes, size_t count, std::string* line) {
  for (size_t i = 0; i < count; ++i) {
    line->push_back(kHexDigits[bytes[i] >> 4]);
    line->push_back(kHexDigits[bytes[i] & 0xF]);
  }
}

// heldFd: the descriptor the parcel holds for a descriptor item, or -1.
void appendItem(const ItemView& item, int heldFd, std::string* line) {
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
    case ItemType::kLocalObject:
      line->append("object local ");
      appendDecimal(item.number, line);
      break;
    case ItemType::kBytes:
      line->append("bytes[");
      appendDecimal(item.count, line);
      line->push_back(']');
      if (item.count > 0) line->push_back(' ');
      appendHex(item.data, item.count, line);
      break;
    case ItemType::kFileDescriptor:
      line->append("fd");
      if (const char* kind = descriptor_io::kindOf(heldFd)) {
        line->push_back(' ');
        line->append(kind);
      }
      break;
    case ItemType::kBlob:
      line->append("blob[");
      appendDecimal(item.count, line);
      line->push_back(']');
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
  size_t descriptorItems = 0;
  while (parcel_items::viewItem(bytes_.data(), validBytes_, offset, &item)) {
    int heldFd = -1;
    if (parcel_items::isDescriptorItem(item.type)) {
      if (descriptorItems < descriptors_.size()) heldFd = descriptors_[descriptorItems]->get();
      ++descriptorItems;
    }
    line->append(separator);
    appendItem(item, heldFd, line);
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
