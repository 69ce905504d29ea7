/*
 * ParcelReader walks the validated items of a Parcel with its own byte offset and item count, so
 * any number of readers can read one const parcel without moving the parcel's own read position.
 * Each typed read goes through take, which views the item at the offset with viewAt and advances
 * only when the item has the wanted type. A wrong type, the end, or damage leaves the offset and
 * the caller's output untouched. Object, descriptor and blob reads first ask the parcel for what
 * it holds behind the item and move on only after that lookup or copy succeeds.
 */
#include "quorvel/ipc/parcel_reader.h"

#include "ipc/descriptor_io.h"
#include "ipc/parcel_access.h"
#include "ipc/parcel_items.h"

namespace quorvel {

using parcel_items::ItemView;

namespace {

// The item at offset within the parcel's valid items; false at the end.
bool viewAt(const Parcel& parcel, size_t offset, ItemView* item) {
  // Only the valid prefix is handed to viewItem, so bytes behind damage can never be viewed and
  // read as the end.
  return parcel_items::viewItem(internal::ParcelAccess::validBytes(parcel),
                                internal::ParcelAccess::validSize(parcel), offset, item);
}

}  // namespace

// Reports kNone both at the end and where damage begins, without moving.
ItemType ParcelReader::nextItemType() const {
  ItemView item;
  return viewAt(*parcel_, offset_, &item) ? item.type : ItemType::kNone;
}

// The type is checked before anything moves; offset_ advances in bytes by the item's encoded size
// while items_ counts whole items consumed.
bool ParcelReader::take(ItemType type, ItemView* item) {
  if (!viewAt(*parcel_, offset_, item) || item->type != type) return false;
  offset_ += item->size;
  ++items_;
  return true;
}

StatusCode ParcelReader::readInterfaceToken(String16* token) {
  ItemView item;
  if (!take(ItemType::kInterfaceToken, &item)) return kBadValue;
  *token = String16(parcel_items::unitsOf(item));
  return kOk;
}

StatusCode ParcelReader::readInt32(int32_t* value) {
  ItemView item;
  if (!take(ItemType::kInt32, &item)) return kBadValue;
  *value = static_cast<int32_t>(static_cast<uint32_t>(item.number));
  return kOk;
}

StatusCode ParcelReader::readInt64(int64_t* value) {
  ItemView item;
  if (!take(ItemType::kInt64, &item)) return kBadValue;
  *value = static_cast<int64_t>(item.number);
  return kOk;
}

StatusCode ParcelReader::readString16(String16* text) {
  ItemView item;
  if (!take(ItemType::kString16, &item)) return kBadValue;
  *text = String16(parcel_items::unitsOf(item));
  return kOk;
}

StatusCode ParcelReader::readObjectHandle(uint64_t* handle) {
  ItemView item;
  if (!take(ItemType::kObject, &item)) return kBadValue;
  *handle = item.number;
  return kOk;
}

StatusCode ParcelReader::readStrongBinder(sp<IBinder>* object) {
  // Working on a copy lets every failure below return with *this unchanged.
  ParcelReader ahead = *this;  // moves on only when the item has its object
  ItemView item;
  if (!viewAt(*parcel_, offset_, &item)) return kBadValue;
  // A null binder is an object item whose number is 0; it is consumed and yields nullptr without
  // asking the parcel for an object.
  if (item.type == ItemType::kObject && item.number == 0) {
    (void)ahead.take(ItemType::kObject, &item);
    *this = ahead;
    *object = nullptr;
    return kOk;
  }
  // Any other item needs an object the parcel maps to it; take then uses the item's own type, so
  // any item kind objectFor resolves is accepted, and a failed lookup keeps the position.
  const sp<IBinder> found = internal::ParcelAccess::objectFor(*parcel_, item);
  if (found == nullptr || !ahead.take(item.type, &item)) return kBadValue;
  *this = ahead;
  *object = found;
  return kOk;
}

StatusCode ParcelReader::readByteArray(std::vector<uint8_t>* bytes) {
  ItemView item;
  if (!take(ItemType::kBytes, &item)) return kBadValue;
  // Replaces whatever the vector held; a zero count leaves it empty.
  bytes->assign(item.data, item.data + item.count);
  return kOk;
}

// The descriptor the parcel holds for the item of that type at the read
// position, without moving on; -1 for another item or when it holds none.
int ParcelReader::heldDescriptor(ItemType type, ItemView* item) const {
  if (!viewAt(*parcel_, offset_, item) || item->type != type) return -1;
  // The parcel's descriptors are looked up by the item's byte offset, not by item index.
  return internal::ParcelAccess::descriptorAt(*parcel_, offset_);
}

StatusCode ParcelReader::readFileDescriptor(int* fd) {
  ItemView item;
  const int held = heldDescriptor(ItemType::kFileDescriptor, &item);
  // The lookup comes first so a missing descriptor leaves the position; the descriptor is handed
  // out as held, not duplicated.
  if (held < 0 || !take(ItemType::kFileDescriptor, &item)) return kBadValue;
  *fd = held;
  return kOk;
}

StatusCode ParcelReader::readOwnedFileDescriptor(int* fd) {
  ItemView item;
  const int held = heldDescriptor(ItemType::kFileDescriptor, &item);
  if (held < 0) return kBadValue;
  UniqueFd copy;
  // Duplicating before moving on means a failed duplicate returns its status with the position
  // unchanged; release passes the new descriptor to the caller.
  const StatusCode status = descriptor_io::duplicate(held, &copy);
  if (status != kOk) return status;
  (void)take(ItemType::kFileDescriptor, &item);
  *fd = copy.release();
  return kOk;
}

StatusCode ParcelReader::readBlob(std::vector<uint8_t>* bytes) {
  // Uses kMaxBlobBytes as the cap.
  return readBlob(bytes, kMaxBlobBytes);
}

StatusCode ParcelReader::readBlob(std::vector<uint8_t>* bytes, size_t maxBytes) {
  ItemView item;
  const int held = heldDescriptor(ItemType::kBlob, &item);
  if (held < 0) return kBadValue;
  // The size cap is checked before any copy and gives kMessageTooLarge rather than kBadValue,
  // still without moving.
  if (item.count > maxBytes) return kMessageTooLarge;
  const StatusCode status = descriptor_io::copySealedRegion(held, item.count, bytes);
  if (status != kOk) return status;
  (void)take(ItemType::kBlob, &item);
  return kOk;
}

StatusCode ParcelReader::skipInterfaceToken(const String16& expected) {
  ParcelReader ahead = *this;  // moves on only past the expected token
  String16 token;
  // Code units must match exactly, so a shorter or longer token fails; only success copies the
  // advanced reader back.
  if (ahead.readInterfaceToken(&token) != kOk || token.units() != expected.units()) {
    return kBadValue;
  }
  *this = ahead;
  return kOk;
}

}  // namespace quorvel
