// Little-endian integers in byte buffers, the byte order of every parcel item
// and frame field. Internal to the runtime, never installed. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// The low width bytes of value, least significant first.
inline void putLittleEndian(uint64_t value, size_t width, std::vector<uint8_t>* out) {
  // One growth check for the field rather than one per byte: every frame
  // header and parcel item is written this way.
  const size_t at = out->size();
  out->resize(at + width);
  uint8_t* bytes = out->data() + at;
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads width (at most 8) bytes; the caller has checked they are there.
inline uint64_t getLittleEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace quorvel
