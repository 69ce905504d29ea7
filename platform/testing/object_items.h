// Object items as bytes, for tests that build parcels by hand the way a peer
// writes them: tag 7 (a local object's id) or tag 5 (a handle), then the u64.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quorvel::testing {

using ItemBytes = std::vector<uint8_t>;

inline ItemBytes objectItem(uint8_t tag, uint64_t value) {
  ItemBytes bytes{tag};
  for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  return bytes;
}
inline ItemBytes localObjectItem(uint64_t id) { return objectItem(7, id); }
inline ItemBytes handleItem(uint64_t handle) { return objectItem(5, handle); }
inline ItemBytes joinItems(std::initializer_list<ItemBytes> pieces) {
  ItemBytes all;
  for (const ItemBytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

}  // namespace quorvel::testing
