// Little-endian integers in byte buffers, the byte order of every parcel item
// and frame field. Internal to the runtime, never installed. Pure functions;
// thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorvel {

namespace little_endian_detail {

// On a little-endian host an integer of the usual widths is its own
// encoding: one load or store instead of a loop over its bytes (which the
// compiler keeps as a loop). Every frame field and parcel item goes through
// here. The widths are constants where these are inlined, so the switch
// folds away.
inline constexpr bool kNative = std::endian::native == std::endian::little;

template <typename Word>
inline uint64_t load(const uint8_t* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

template <typename Word>
inline void store(uint64_t value, uint8_t* bytes) {
  const auto word = static_cast<Word>(value);
  std::memcpy(bytes, &word, sizeof(word));
}

}  // namespace little_endian_detail

// Writes the low width (at most 8) bytes of value at bytes, least
// significant first.
inline void encodeLittleEndian(uint64_t value, size_t width, uint8_t* bytes) {
  namespace detail = little_endian_detail;
  if constexpr (detail::kNative) {
    switch (width) {
      case 2:
        return detail::store<uint16_t>(value, bytes);
      case 4:
        return detail::store<uint32_t>(value, bytes);
      case 8:
        return detail::store<uint64_t>(value, bytes);
      default:
        break;
    }
  }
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
  namespace detail = little_endian_detail;
  if constexpr (detail::kNative) {
    switch (width) {
      case 2:
        return detail::load<uint16_t>(bytes);
      case 4:
        return detail::load<uint32_t>(bytes);
      case 8:
        return detail::load<uint64_t>(bytes);
      default:
        break;
    }
  }
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace quorvel
