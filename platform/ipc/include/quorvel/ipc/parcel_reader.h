// ParcelReader: reads a parcel's items in order without changing the parcel.
// A handler reads its request, which it gets as a const Parcel, through one:
// the reader keeps its own read position, so nothing is copied.
//
//   quorvel::ParcelReader in(request);
//   int32_t amount = 0;
//   if (in.skipInterfaceToken(interfaceToken()) != quorvel::kOk ||
//       in.readInt32(&amount) != quorvel::kOk) {
//     return quorvel::kBadValue;
//   }
//
// The reads behave as Parcel's own: each consumes one item of its type, and
// on a type mismatch, the end or damage returns kBadValue and reads nothing.
// The parcel must outlive the reader and not be changed while it is read.
// Not thread-safe; several readers may read one parcel at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/export.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"

namespace quorvel {
namespace internal {
struct ParcelAccess;
}
namespace parcel_items {
struct ItemView;
}

class QUORVEL_EXPORT ParcelReader {
 public:
  // Reads from the parcel's first item, whatever the parcel's own position.
  explicit ParcelReader(const Parcel& parcel) : parcel_(&parcel) {}
  // A temporary parcel would be gone before the first read.
  explicit ParcelReader(const Parcel&&) = delete;

  // Type of the item at the read position; kNone at the end or at damage.
  ItemType nextItemType() const;
  [[nodiscard]] StatusCode readInterfaceToken(String16* token);
  [[nodiscard]] StatusCode readInt32(int32_t* value);
  [[nodiscard]] StatusCode readInt64(int64_t* value);
  [[nodiscard]] StatusCode readString16(String16* text);
  [[nodiscard]] StatusCode readObjectHandle(uint64_t* handle);
  [[nodiscard]] StatusCode readByteArray(std::vector<uint8_t>* bytes);
  // As Parcel::readStrongBinder.
  [[nodiscard]] StatusCode readStrongBinder(sp<IBinder>* object);
  // As Parcel's: the descriptor stays the parcel's, valid while it lives.
  [[nodiscard]] StatusCode readFileDescriptor(int* fd);
  [[nodiscard]] StatusCode readOwnedFileDescriptor(int* fd);
  [[nodiscard]] StatusCode readBlob(std::vector<uint8_t>* bytes);
  [[nodiscard]] StatusCode readBlob(std::vector<uint8_t>* bytes, size_t maxBytes);
  // Skips the interface token at the read position when it is `expected`;
  // kBadValue, reading nothing, when the item there is another token or no
  // token at all (a caller of another interface, or a hand-made request).
  [[nodiscard]] StatusCode skipInterfaceToken(const String16& expected);

  // Items read so far; true once every whole item has been read.
  size_t readPosition() const { return items_; }
  bool atEnd() const { return nextItemType() == ItemType::kNone; }

 private:
  friend struct internal::ParcelAccess;  // a parcel's own reads are a reader at its position
  ParcelReader(const Parcel& parcel, size_t offset, size_t items)
      : parcel_(&parcel), offset_(offset), items_(items) {}

  QUORVEL_INTERNAL bool take(ItemType type, parcel_items::ItemView* item);
  QUORVEL_INTERNAL int heldDescriptor(ItemType type, parcel_items::ItemView* item) const;

  const Parcel* parcel_;
  size_t offset_ = 0;  // byte offset of the next item to read
  size_t items_ = 0;   // items before offset_
};

}  // namespace quorvel
