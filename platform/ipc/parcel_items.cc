#include "ipc/parcel_items.h"

#include <algorithm>
#include <cstring>

#include "base/little_endian.h"

namespace quorvel::parcel_items {
namespace {

size_t fixedPayloadWidth(ItemType type) {
  switch (type) {
    case ItemType::kInt32:
      return 4;
    case ItemType::kInt64:
    case ItemType::kObject:
    case ItemType::kLocalObject:
      return 8;
    default:
      return 0;
  }
}

// A counted item: u32 count, then count elements of unitWidth bytes each.
bool viewCounted(const uint8_t* payload, size_t available, size_t unitWidth, ItemView* item) {
  if (available < kCountBytes) return false;
  const uint64_t count = getLittleEndian(payload, kCountBytes);
  // count is at most 2^32 - 1, so the product fits in 64 bits.
  if (count * unitWidth > available - kCountBytes) return false;
  item->count = static_cast<size_t>(count);
  item->data = payload + kCountBytes;
  item->size = kTagBytes + kCountBytes + item->count * unitWidth;
  return true;
}

}  // namespace

bool viewItem(const uint8_t* bytes, size_t size, size_t offset, ItemView* item) {
  if (offset >= size) return false;
  const auto type = static_cast<ItemType>(bytes[offset]);
  const uint8_t* payload = bytes + offset + kTagBytes;
  const size_t available = size - offset - kTagBytes;
  ItemView found;
  found.type = type;
  switch (type) {
    case ItemType::kInterfaceToken:
    case ItemType::kString16:
      if (!viewCounted(payload, available, 2, &found)) return false;
      break;
    case ItemType::kBytes:
      if (!viewCounted(payload, available, 1, &found)) return false;
      break;
    case ItemType::kInt32:
    case ItemType::kInt64:
    case ItemType::kObject:
    case ItemType::kLocalObject: {
      const size_t width = fixedPayloadWidth(type);
      if (available < width) return false;
      found.number = getLittleEndian(payload, width);
      if (type == ItemType::kLocalObject && found.number == 0) return false;
      found.size = kTagBytes + width;
      break;
    }
    case ItemType::kFileDescriptor:
      found.size = kTagBytes;
      break;
    case ItemType::kBlob:
      if (available < kBlobCountBytes) return false;
      found.number = getLittleEndian(payload, kBlobCountBytes);
      if (found.number > kMaxBlobBytes) return false;
      found.count = static_cast<size_t>(found.number);
      found.size = kBlobItemSize;
      break;
    default:
      return false;  // kNone and every unassigned tag
  }
  *item = found;
  return true;
}

std::u16string unitsOf(const ItemView& item) {
  std::u16string units(item.count, u'\0');
  for (size_t i = 0; i < item.count; ++i) {
    units[i] = static_cast<char16_t>(getLittleEndian(item.data + 2 * i, 2));
  }
  return units;
}

bool stringItemSize(size_t units, size_t* size) {
  if (units > kMaxParcelBytes) return false;
  *size = kTagBytes + kCountBytes + 2 * units;
  return true;
}

bool bytesItemSize(size_t count, size_t* size) {
  if (count > kMaxParcelBytes) return false;
  *size = kTagBytes + kCountBytes + count;
  return true;
}

void putNumberItem(ItemType type, uint64_t value, size_t width, std::vector<uint8_t>* out) {
  // The whole item in one append: a parcel is mostly such items.
  uint8_t item[1 + 8];
  item[0] = static_cast<uint8_t>(type);
  encodeLittleEndian(value, width, item + 1);
  out->insert(out->end(), item, item + 1 + width);
}

void putStringItem(ItemType type, const std::u16string& units, std::vector<uint8_t>* out) {
  // One growth for the whole item, then a plain loop over the units.
  const size_t at = out->size();
  out->resize(at + 1 + kCountBytes + 2 * units.size());
  uint8_t* item = out->data() + at;
  item[0] = static_cast<uint8_t>(type);
  encodeLittleEndian(units.size(), kCountBytes, item + 1);
  encodeUnitsLittleEndian(units, item + 1 + kCountBytes);
}

void putBytesItem(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(ItemType::kBytes));
  putLittleEndian(count, kCountBytes, out);
  appendBytes(bytes, count, out);
}

void appendBytes(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out) {
  constexpr size_t kPage = 4096;
  constexpr size_t kChunk = 16 * 1024;
  // Large buffers each start at the same place in a page of their own, so
  // an array written behind a 5-byte item header lands a few bytes past
  // where it is read from, modulo the page. Then every load seems to depend
  // on a store just made, and a plain copy runs ten times slower. Such a
  // copy goes through a small buffer half a page apart from both.
  const size_t skew = (reinterpret_cast<uintptr_t>(out->data() + out->size()) -
                       reinterpret_cast<uintptr_t>(bytes)) %
                      kPage;
  if (count < kChunk || skew >= 256) {
    out->insert(out->end(), bytes, bytes + count);
    return;
  }
  alignas(64) uint8_t room[kChunk + kPage];
  uint8_t* bounce =
      room +
      (reinterpret_cast<uintptr_t>(bytes) + kPage / 2 - reinterpret_cast<uintptr_t>(room)) % kPage;
  for (size_t done = 0; done < count; done += kChunk) {
    const size_t piece = std::min(kChunk, count - done);
    std::memcpy(bounce, bytes + done, piece);
    out->insert(out->end(), bounce, bounce + piece);
  }
}

void putDescriptorItem(ItemType type, uint64_t count, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(type));
  if (type == ItemType::kBlob) putLittleEndian(count, kBlobCountBytes, out);
}

}  // namespace quorvel::parcel_items
