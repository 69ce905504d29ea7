// Little-endian integers in byte buffers, the byte order of every parcel item
// and frame field. Internal to the runtime, never installed. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel {

// Writes the low width (at most 8) bytes of value at bytes, least
// significant first.
inline void encodeLittleEndian(uint64_t value, size_t width, uint8_t* bytes) {
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes each UTF-16 unit at bytes as two bytes, least significant first: a
// plain loop the compiler can vectorise. bytes has room for 2 * units.size().
inline void encodeUnitsLittleEndian(std::u16string_view units, uint8_t* bytes) {
  for (const char16_t unit : units) {
    *bytes++ = static_cast<uint8_t>(unit);
    *bytes++ = static_cast<uint8_t>(unit >> 8);
  }
}

// Appends the low width (at most 8) bytes of value, least significant first.
inline void putLittleEndian(uint64_t value, size_t width, std::vector<uint8_t>* out) {
  // Encoded on the stack and appended in one insert: one growth check and a
  // copy, where a resize zero-fills through memset and byte-wise push_backs
  // reload the vector after every store. Every frame field and parcel item
  // is written this way.
  uint8_t bytes[8];
  encodeLittleEndian(value, width, bytes);
  out->insert(out->end(), bytes, bytes + width);
}

// Reads width (at most 8) bytes; the caller has checked they are there.
inline uint64_t getLittleEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace quorvel
