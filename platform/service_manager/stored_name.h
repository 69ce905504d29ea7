// StoredName: a registered name's UTF-16 code units in one heap block sized
// to them, its length first, so that the registry pays for a name once: the
// units and one pointer, where a std::u16string would add 32 bytes and round
// its buffer up. Owns the block; movable, not copyable. Views of it last as
// long as the StoredName. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "wire/wire_format.h"

namespace quorvel::manager {

class StoredName {
 public:
  // The units must be at most wire::kMaxNameUnits long (a valid name is).
  explicit StoredName(std::u16string_view units)
      : block_(std::make_unique_for_overwrite<char16_t[]>(units.size() + 1)) {
    static_assert(wire::kMaxNameUnits <= 0xFFFF, "the length is kept in one unit");
    block_[0] = static_cast<char16_t>(units.size());
    units.copy(block_.get() + 1, units.size());
  }

  std::u16string_view view() const { return {block_.get() + 1, size_t{block_[0]}}; }

 private:
  std::unique_ptr<char16_t[]> block_;  // [length, units...]
};

// Orders stored names by code units, like std::u16string, and lets a table
// of them be searched with a plain view.
struct StoredNameOrder {
  using is_transparent = void;
  bool operator()(const StoredName& a, const StoredName& b) const { return a.view() < b.view(); }
  bool operator()(const StoredName& a, std::u16string_view b) const { return a.view() < b; }
  bool operator()(std::u16string_view a, const StoredName& b) const { return a < b.view(); }
};

}  // namespace quorvel::manager
