// What the runtime's own code may do to a parcel that its users may not:
// append bytes verbatim (its tests make damaged or oversized parcels so), and
// read a parcel's valid items through a ParcelReader. Internal, never
// installed, not exported from the library. Not thread-safe (as Parcel).
#pragma once

#include <cstddef>
#include <cstdint>

#include <utility>
#include <vector>

#include "ipc/parcel_items.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/parcel_reader.h"

namespace quorvel {
namespace internal {

struct ParcelAccess {
  static void appendUnvalidatedBytes(Parcel& parcel, const uint8_t* bytes, size_t count);
  // As Parcel::decode of payload's bytes from offset on, taking payload's
  // buffer instead of copying it (payload is left empty).
  [[nodiscard]] static StatusCode decodeTail(Parcel& parcel, std::vector<uint8_t>& payload,
                                             size_t offset);
  // The whole, valid items: the only bytes a reader may look at.
  static const uint8_t* validBytes(const Parcel& parcel) { return parcel.bytes_.data(); }
  static size_t validSize(const Parcel& parcel) { return parcel.validBytes_; }
  // A reader at the parcel's own read position, and back.
  static ParcelReader readerAtPosition(const Parcel& parcel) {
    return ParcelReader(parcel, parcel.readOffset_, parcel.readItems_);
  }
  static const Parcel& parcelOf(const ParcelReader& reader) { return *reader.parcel_; }
  static size_t offsetOf(const ParcelReader& reader) { return reader.offset_; }
  static void moveReadPosition(Parcel& parcel, const ParcelReader& reader) {
    parcel.readOffset_ = reader.offset_;
    parcel.readItems_ = reader.items_;
  }
  // The objects behind a parcel's object items (see Parcel::objects_). A
  // connection that received a parcel gives it the objects it made of them.
  static const std::vector<sp<IBinder>>& objects(const Parcel& parcel) { return parcel.objects_; }
  static void setObjects(Parcel& parcel, std::vector<sp<IBinder>> objects) {
    parcel.objects_ = std::move(objects);
  }
  // The object behind one object item; null when the parcel has none for it.
  static sp<IBinder> objectFor(const Parcel& parcel, const parcel_items::ItemView& item);
};

}  // namespace internal

// Appends bytes verbatim, without validation and beyond kMaxParcelBytes;
// they are checked as they are read or printed.
inline void appendUnvalidatedBytes(Parcel& parcel, const uint8_t* bytes, size_t count) {
  internal::ParcelAccess::appendUnvalidatedBytes(parcel, bytes, count);
}

}  // namespace quorvel
