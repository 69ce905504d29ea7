// String16: a string of UTF-16 code units, held by value. Not thread-safe for
// concurrent mutation; copies are independent.
#pragma once

#include <cstddef>
#include <string>
#include "quorvel/utils/export.h"

namespace quorvel {

class QUORVEL_EXPORT String16 {
 public:
  String16() = default;
  // Decodes zero-terminated UTF-8. Code points above U+FFFF become surrogate
  // pairs. Every byte that does not begin a complete, valid sequence becomes
  // one U+FFFD and decoding resumes at the next byte; this covers stray
  // continuation bytes, truncated sequences, overlong forms, encoded
  // surrogates (ED A0..BF ..) and values above U+10FFFF. A null pointer gives
  // the empty string.
  explicit String16(const char* utf8);
  String16(const char16_t* units, size_t count) : units_(units, count) {}
  explicit String16(std::u16string units) : units_(std::move(units)) {}

  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  // The code unit at index; index must be below size().
  char16_t operator[](size_t index) const { return units_[index]; }
  const char16_t* data() const { return units_.data(); }
  const std::u16string& units() const { return units_; }

  friend bool operator==(const String16&, const String16&) = default;
  // Orders by code units, as the service manager sorts names.
  friend auto operator<=>(const String16& a, const String16& b) { return a.units_ <=> b.units_; }

 private:
  std::u16string units_;
};

}  // namespace quorvel
