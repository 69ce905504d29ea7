/*
 * Remembers the name last seen for each handle and finds which of a parcel's object handles have
 * one. note adds, renames or forgets an entry; namedIn walks the parcel item by item with
 * ParcelReader, reading object handles and stepping over everything else, and stops at the first
 * item it cannot read.
 */
#include "monitor/handle_names.h"

#include <algorithm>
#include <vector>

#include "quorvel/ipc/parcel_reader.h"

namespace quorvel::monitor {
namespace {

// Steps over the item at the reader's position; false at the end or damage.
// (Reading a byte array copies it: the dump beside it costs far more.)
bool stepOver(ParcelReader& reader, ItemType type) {
  // Read into throwaway locals only to advance the reader.
  String16 text;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t handle = 0;
  std::vector<uint8_t> bytes;
  switch (type) {
    case ItemType::kInterfaceToken:
      return reader.readInterfaceToken(&text) == kOk;
    case ItemType::kInt32:
      return reader.readInt32(&i32) == kOk;
    case ItemType::kInt64:
      return reader.readInt64(&i64) == kOk;
    case ItemType::kString16:
      return reader.readString16(&text) == kOk;
    case ItemType::kObject:
      return reader.readObjectHandle(&handle) == kOk;
    case ItemType::kBytes:
      return reader.readByteArray(&bytes) == kOk;
    default:
      return false;  // the manager shows monitors no other kind
  }
}

}  // namespace

void HandleNames::note(uint64_t handle, const std::u16string& name) {
  if (handle == 0) return;
  if (name.empty()) {
    names_.erase(handle);
    return;
  }
  // At the limit a new handle clears the whole map; an existing one can always be renamed.
  if (names_.size() >= kMaxHandleNames && names_.count(handle) == 0) names_.clear();
  names_[handle] = name;
}

NamedHandles HandleNames::namedIn(const Parcel& parcel) const {
  NamedHandles named;
  if (names_.empty()) return named;
  ParcelReader reader(parcel);
  for (ItemType type = reader.nextItemType(); type != ItemType::kNone;
       type = reader.nextItemType()) {
    uint64_t handle = 0;
    if (type == ItemType::kObject && reader.readObjectHandle(&handle) == kOk) {
      const auto found = names_.find(handle);
      // Linear search keeps each handle once, at its first appearance.
      const bool listed = std::any_of(named.begin(), named.end(),
                                      [&](const auto& entry) { return entry.first == handle; });
      if (found != names_.end() && !listed) named.emplace_back(handle, found->second);
    } else if (!stepOver(reader, type)) {
      break;
    }
  }
  return named;
}

}  // namespace quorvel::monitor
