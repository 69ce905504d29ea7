// What the runtime's own code may do to a parcel that its users may not:
// append bytes verbatim (its tests make damaged or oversized parcels so), and
// read a parcel's valid items through a ParcelReader, and hand the
// descriptors a parcel holds to a connection and back. Internal, never
// installed, not exported from the library. Not thread-safe (as Parcel).
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "ipc/parcel_items.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/ipc/parcel_reader.h"

namespace quorvel {
namespace internal {

struct ParcelAccess {
  static void appendUnvalidatedBytes(Parcel& parcel, const uint8_t* bytes, size_t count);
  // As Parcel::decode of payload's bytes from offset on, taking payload's
  // buffer instead of copying it (payload is left empty). *objectItems, when
  // given, is set to the number of valid items that name an object.
  [[nodiscard]] static StatusCode decodeTail(Parcel& parcel, std::vector<uint8_t>& payload,
                                             size_t offset, size_t* objectItems = nullptr);
  // The parcel's bytes, taken: the parcel is left empty.
  static std::vector<uint8_t> takeBytes(Parcel& parcel) {
    std::vector<uint8_t> bytes = std::move(parcel.bytes_);
    parcel.reset();
    return bytes;
  }
  // The whole, valid items: the only bytes a reader may look at.
  static const uint8_t* validBytes(const Parcel& parcel) { return parcel.bytes_.data(); }
  static size_t validSize(const Parcel& parcel) { return parcel.validBytes_; }
  // A reader at the parcel's own read position, and back.
  static ParcelReader readerAtPosition(const Parcel& parcel) {
    return ParcelReader(parcel, parcel.readOffset_, parcel.readItems_);
  }
  static const Parcel& parcelOf(const ParcelReader& reader) { return *reader.parcel_; }
  static size_t offsetOf(const ParcelReader& reader) { return reader.offset_; }
  static size_t itemsBefore(const ParcelReader& reader) { return reader.items_; }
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

  // What a connection sends beside the parcel's bytes, in order: entry k for
  // the k-th descriptor item. An entry is an empty UniqueFd where the parcel
  // has no descriptor for its item (bytes decoded or appended without one);
  // such a parcel cannot be sent whole.
  static const std::vector<std::shared_ptr<UniqueFd>>& descriptors(const Parcel& parcel) {
    return parcel.descriptors_;
  }
  // Gives a decoded parcel the descriptors that arrived with it, replacing
  // any it held. kOk when there is one for each descriptor item among its
  // valid items; otherwise kMalformedMessage, and received is closed.
  [[nodiscard]] static StatusCode adoptDescriptors(Parcel& parcel, std::vector<UniqueFd> received);
  // Descriptor items (fds and blobs) among the whole, valid items of encoded
  // bytes, up to the first damage.
  static size_t descriptorItemCount(const uint8_t* bytes, size_t size);
  // The same for the parcel's valid items, counted as they were validated.
  static size_t descriptorItemCount(const Parcel& parcel) { return parcel.validDescriptorItems_; }
  // The descriptor of the descriptor item at offset, an item boundary within
  // the parcel's valid items; -1 when the parcel holds none for it.
  static int descriptorAt(const Parcel& parcel, size_t offset);
};

}  // namespace internal

// Appends bytes verbatim, without validation and beyond kMaxParcelBytes;
// they are checked as they are read or printed.
inline void appendUnvalidatedBytes(Parcel& parcel, const uint8_t* bytes, size_t count) {
  internal::ParcelAccess::appendUnvalidatedBytes(parcel, bytes, count);
}

}  // namespace quorvel
