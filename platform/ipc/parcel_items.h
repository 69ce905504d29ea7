// The wire form of single parcel items, shared by Parcel's writes, its
// validation, its reads and its printer (docs/protocol.md describes the
// layout). Internal to quorvel_ipc. Pure functions over bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/ipc/parcel.h"

namespace quorvel::parcel_items {

// Bytes an item takes before its variable part: the tag, and for strings and
// byte arrays the u32 count.
inline constexpr size_t kTagBytes = 1;
inline constexpr size_t kCountBytes = 4;
inline constexpr size_t kBlobCountBytes = 8;  // a blob's u64 byte count

// One item as found in a buffer. The pointer borrows from that buffer.
struct ItemView {
  ItemType type = ItemType::kNone;
  size_t size = 0;                // the whole item, tag included
  uint64_t number = 0;            // i32 (its 32 bits), i64 (its 64 bits), handle, local id
  const uint8_t* data = nullptr;  // string units (u16 each, little-endian) or the bytes
  size_t count = 0;               // string units or bytes; a blob's byte count
};

// An object item that is not null: what a connection has an object for.
inline bool namesObject(const ItemView& item) {
  return (item.type == ItemType::kObject && item.number != 0) ||
         item.type == ItemType::kLocalObject;
}

inline bool isDescriptorItem(ItemType type) {
  return type == ItemType::kFileDescriptor || type == ItemType::kBlob;
}

// Reads the item that starts at bytes[offset], looking at no byte at or past
// bytes[size]. False when no whole, valid item starts there.
bool viewItem(const uint8_t* bytes, size_t size, size_t offset, ItemView* item);

// The code units of a string or token item.
std::u16string unitsOf(const ItemView& item);

// Whether an item of itemBytes fits after current bytes in one parcel.
inline bool fitsAfter(size_t current, size_t itemBytes) {
  return itemBytes <= kMaxParcelBytes && current <= kMaxParcelBytes - itemBytes;
}

// Encoded sizes; false (and no size) when the item could never fit a parcel.
bool stringItemSize(size_t units, size_t* size);
bool bytesItemSize(size_t count, size_t* size);
inline constexpr size_t kInt32ItemSize = kTagBytes + 4;
inline constexpr size_t kInt64ItemSize = kTagBytes + 8;
inline constexpr size_t kObjectItemSize = kTagBytes + 8;
inline constexpr size_t kFileDescriptorItemSize = kTagBytes;
inline constexpr size_t kBlobItemSize = kTagBytes + kBlobCountBytes;

// Encoders: append one whole item to out.
void putNumberItem(ItemType type, uint64_t value, size_t width, std::vector<uint8_t>* out);
void putStringItem(ItemType type, const std::u16string& units, std::vector<uint8_t>* out);
void putBytesItem(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out);
// Appends count bytes to out, at a plain copy's speed wherever the two
// buffers lie (out should have room for them already).
void appendBytes(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out);
// A descriptor item: the tag alone for an fd, the tag and count for a blob.
void putDescriptorItem(ItemType type, uint64_t count, std::vector<uint8_t>* out);

}  // namespace quorvel::parcel_items
