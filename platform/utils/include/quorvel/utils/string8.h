// String8: an 8-bit, zero-terminated string held by value. Not thread-safe for
// concurrent mutation; copies are independent.
#pragma once

#include <cstddef>
#include <string>
#include "quorvel/utils/export.h"

namespace quorvel {

class QUORVEL_EXPORT String8 {
 public:
  String8() = default;
  explicit String8(const char* text) : text_(text != nullptr ? text : "") {}

  // Appends the bytes of a zero-terminated string; null appends nothing.
  String8& append(const char* text) {
    if (text != nullptr) text_.append(text);
    return *this;
  }
  String8& append(const char* bytes, size_t count) {
    text_.append(bytes, count);
    return *this;
  }

  // Always zero-terminated; valid until the next change to this string.
  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const String8&, const String8&) = default;

 private:
  std::string text_;
};

}  // namespace quorvel
