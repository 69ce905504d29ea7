// An encoded parcel is its items one after another, each a tag and a
// payload; docs/protocol.md ("Parcels") describes the layout. Keep it in step
// with parcel_items.h.
#include "quorvel/ipc/parcel.h"

#include <utility>
#include <vector>

#include "ipc/buffer_pool.h"
#include "ipc/parcel_access.h"
#include "ipc/parcel_items.h"
#include "quorvel/ipc/ibinder.h"

namespace quorvel {

using parcel_items::fitsAfter;
using parcel_items::ItemView;

// A large parcel's bytes come from the process's buffer pool and go back to
// it when the parcel is done with them.
Parcel::Parcel() = default;

Parcel::~Parcel() { internal::BufferPool::shared().give(bytes_); }

Parcel::Parcel(const Parcel& other)
    : objects_(other.objects_),
      descriptors_(other.descriptors_),
      validBytes_(other.validBytes_),
      readOffset_(other.readOffset_),
      readItems_(other.readItems_),
      validItems_(other.validItems_),
      validDescriptorItems_(other.validDescriptorItems_) {
  internal::reserveFromPool(bytes_, other.bytes_.size());
  bytes_.assign(other.bytes_.begin(), other.bytes_.end());
}

Parcel& Parcel::operator=(const Parcel& other) {
  if (this == &other) return *this;
  bytes_.clear();
  internal::reserveFromPool(bytes_, other.bytes_.size());
  bytes_.assign(other.bytes_.begin(), other.bytes_.end());
  objects_ = other.objects_;
  descriptors_ = other.descriptors_;
  validBytes_ = other.validBytes_;
  readOffset_ = other.readOffset_;
  readItems_ = other.readItems_;
  validItems_ = other.validItems_;
  validDescriptorItems_ = other.validDescriptorItems_;
  return *this;
}

// The parcel moved from is left empty, as after a move assignment: its counts
// and read position describe bytes that went with the move, and readers use
// them as bounds.
Parcel::Parcel(Parcel&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      objects_(std::move(other.objects_)),
      descriptors_(std::move(other.descriptors_)),
      validBytes_(std::exchange(other.validBytes_, 0)),
      readOffset_(std::exchange(other.readOffset_, 0)),
      readItems_(std::exchange(other.readItems_, 0)),
      validItems_(std::exchange(other.validItems_, 0)),
      validDescriptorItems_(std::exchange(other.validDescriptorItems_, 0)) {
  other.bytes_.clear();
  other.objects_.clear();
  other.descriptors_.clear();
}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
  if (this == &other) return *this;
  internal::BufferPool::shared().give(bytes_);
  bytes_ = std::move(other.bytes_);
  other.bytes_.clear();
  objects_ = std::move(other.objects_);
  other.objects_.clear();
  descriptors_ = std::move(other.descriptors_);
  other.descriptors_.clear();
  validBytes_ = std::exchange(other.validBytes_, 0);
  readOffset_ = std::exchange(other.readOffset_, 0);
  readItems_ = std::exchange(other.readItems_, 0);
  validItems_ = std::exchange(other.validItems_, 0);
  validDescriptorItems_ = std::exchange(other.validDescriptorItems_, 0);
  return *this;
}

void Parcel::reset() {
  internal::BufferPool::shared().give(bytes_);
  objects_.clear();
  descriptors_.clear();
  validBytes_ = readOffset_ = readItems_ = validItems_ = validDescriptorItems_ = 0;
}

StatusCode Parcel::writeInterfaceToken(const String16& token) {
  return writeStringItem(ItemType::kInterfaceToken, token);
}

StatusCode Parcel::writeInt32(int32_t value) {
  if (!fitsAfter(bytes_.size(), parcel_items::kInt32ItemSize)) return kMessageTooLarge;
  parcel_items::putNumberItem(ItemType::kInt32, static_cast<uint32_t>(value), 4, &bytes_);
  extendPastWrittenItem(parcel_items::kInt32ItemSize, ItemType::kInt32);
  return kOk;
}

StatusCode Parcel::writeInt64(int64_t value) {
  if (!fitsAfter(bytes_.size(), parcel_items::kInt64ItemSize)) return kMessageTooLarge;
  parcel_items::putNumberItem(ItemType::kInt64, static_cast<uint64_t>(value), 8, &bytes_);
  extendPastWrittenItem(parcel_items::kInt64ItemSize, ItemType::kInt64);
  return kOk;
}

StatusCode Parcel::writeString16(const String16& text) {
  return writeStringItem(ItemType::kString16, text);
}

StatusCode Parcel::writeStrongBinder(const sp<IBinder>& object) {
  if (object == nullptr) return writeObjectHandle(0);
  const uint64_t handle = object->handle();
  const uint64_t localId = object->localObjectId();
  if (handle == 0 && localId == 0) return kBadValue;
  if (!fitsAfter(bytes_.size(), parcel_items::kObjectItemSize)) return kMessageTooLarge;
  const ItemType type = handle != 0 ? ItemType::kObject : ItemType::kLocalObject;
  parcel_items::putNumberItem(type, handle != 0 ? handle : localId, 8, &bytes_);
  extendPastWrittenItem(parcel_items::kObjectItemSize, type);
  objects_.push_back(object);
  return kOk;
}

StatusCode Parcel::writeObjectHandle(uint64_t handle) {
  if (!fitsAfter(bytes_.size(), parcel_items::kObjectItemSize)) return kMessageTooLarge;
  parcel_items::putNumberItem(ItemType::kObject, handle, 8, &bytes_);
  extendPastWrittenItem(parcel_items::kObjectItemSize, ItemType::kObject);
  return kOk;
}

StatusCode Parcel::writeByteArray(const uint8_t* bytes, size_t count) {
  size_t itemBytes = 0;
  if (!parcel_items::bytesItemSize(count, &itemBytes) || !fitsAfter(bytes_.size(), itemBytes)) {
    return kMessageTooLarge;
  }
  internal::reserveFromPool(bytes_, bytes_.size() + itemBytes);
  parcel_items::putBytesItem(bytes, count, &bytes_);
  extendPastWrittenItem(itemBytes, ItemType::kBytes);
  return kOk;
}

StatusCode Parcel::appendRemainingItems(const ParcelReader& source) {
  return appendValidItems(internal::ParcelAccess::parcelOf(source),
                          internal::ParcelAccess::offsetOf(source),
                          internal::ParcelAccess::itemsBefore(source));
}

StatusCode Parcel::appendRemainingItems(const Parcel& source) {
  return appendValidItems(source, source.readOffset_, source.readItems_);
}

// Reads never pass the damage, so a read offset is within the valid prefix.
StatusCode Parcel::appendValidItems(const Parcel& source, size_t from, size_t itemsBefore) {
  const size_t count = source.validBytes_ - from;
  if (!fitsAfter(bytes_.size(), count)) return kMessageTooLarge;
  carryDescriptors(source, from);  // first: the items' count before them must not include them
  internal::reserveFromPool(bytes_, bytes_.size() + count);
  const auto first = source.bytes_.begin() + static_cast<std::ptrdiff_t>(from);
  const auto last = first + static_cast<std::ptrdiff_t>(count);
  if (&source == this) {
    const std::vector<uint8_t> copy(first, last);  // insert must not read from its own vector
    bytes_.insert(bytes_.end(), copy.begin(), copy.end());
  } else {
    bytes_.insert(bytes_.end(), first, last);
  }
  if (source.validDescriptorItems_ == 0) {
    extendPastWholeItems(count, source.validItems_ - itemsBefore, 0);
  } else {
    extendValidPrefix();  // how many of them are descriptor items is not known
  }
  // The objects travel along (all of them: a few more kept alive is harmless).
  if (&source != this)
    objects_.insert(objects_.end(), source.objects_.begin(), source.objects_.end());
  return kOk;
}

ItemType Parcel::nextItemType() const {
  return internal::ParcelAccess::readerAtPosition(*this).nextItemType();
}

namespace {

// A parcel's own reads: a reader at its read position, which then moves on.
template <typename Read>
StatusCode readAtPosition(Parcel& parcel, Read read) {
  ParcelReader reader = internal::ParcelAccess::readerAtPosition(parcel);
  const StatusCode status = read(reader);
  internal::ParcelAccess::moveReadPosition(parcel, reader);
  return status;
}

}  // namespace

StatusCode Parcel::readInterfaceToken(String16* token) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readInterfaceToken(token); });
}

StatusCode Parcel::readInt32(int32_t* value) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readInt32(value); });
}

StatusCode Parcel::readInt64(int64_t* value) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readInt64(value); });
}

StatusCode Parcel::readString16(String16* text) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readString16(text); });
}

StatusCode Parcel::readObjectHandle(uint64_t* handle) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readObjectHandle(handle); });
}

StatusCode Parcel::readByteArray(std::vector<uint8_t>* bytes) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readByteArray(bytes); });
}

StatusCode Parcel::readStrongBinder(sp<IBinder>* object) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readStrongBinder(object); });
}

StatusCode Parcel::readFileDescriptor(int* fd) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readFileDescriptor(fd); });
}

StatusCode Parcel::readOwnedFileDescriptor(int* fd) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readOwnedFileDescriptor(fd); });
}

StatusCode Parcel::readBlob(std::vector<uint8_t>* bytes) { return readBlob(bytes, kMaxBlobBytes); }

StatusCode Parcel::readBlob(std::vector<uint8_t>* bytes, size_t maxBytes) {
  return readAtPosition(*this, [&](ParcelReader& in) { return in.readBlob(bytes, maxBytes); });
}

String16 Parcel::readString16() {
  String16 text;
  if (readString16(&text) != kOk) return String16();
  return text;
}

void Parcel::rewind() {
  readOffset_ = 0;
  readItems_ = 0;
}

size_t Parcel::itemCount() const { return validItems_; }

StatusCode Parcel::decode(const uint8_t* bytes, size_t count) {
  if (count > kMaxParcelBytes) {
    reset();
    return kMessageTooLarge;
  }
  // Copied before the parcel is emptied: the bytes may be its own.
  std::vector<uint8_t> copy;
  internal::reserveFromPool(copy, count);
  copy.assign(bytes, bytes + count);
  reset();
  bytes_ = std::move(copy);
  extendValidPrefix();
  return isDamaged() ? kMalformedMessage : kOk;
}

StatusCode internal::ParcelAccess::decodeTail(Parcel& parcel, std::vector<uint8_t>& payload,
                                              size_t offset, size_t* objectItems) {
  // Emptied in place: a fresh parcel moved in would be made, moved and
  // destroyed on every call received.
  parcel.reset();
  if (objectItems != nullptr) *objectItems = 0;
  if (offset > payload.size() || payload.size() - offset > kMaxParcelBytes) {
    const StatusCode refused = offset > payload.size() ? kMalformedMessage : kMessageTooLarge;
    BufferPool::shared().give(payload);
    return refused;
  }
  // Moving the parcel to the front costs less than a buffer of its own.
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(offset));
  parcel.bytes_ = std::move(payload);
  payload.clear();
  const size_t found = parcel.extendValidPrefix();
  if (objectItems != nullptr) *objectItems = found;
  return parcel.isDamaged() ? kMalformedMessage : kOk;
}

void internal::ParcelAccess::appendUnvalidatedBytes(Parcel& parcel, const uint8_t* bytes,
                                                    size_t count) {
  if (count == 0) return;
  parcel.bytes_.insert(parcel.bytes_.end(), bytes, bytes + count);
  parcel.extendValidPrefix();
}

StatusCode Parcel::writeStringItem(ItemType type, const String16& text) {
  size_t itemBytes = 0;
  if (!parcel_items::stringItemSize(text.size(), &itemBytes) ||
      !fitsAfter(bytes_.size(), itemBytes)) {
    return kMessageTooLarge;
  }
  internal::reserveFromPool(bytes_, bytes_.size() + itemBytes);
  parcel_items::putStringItem(type, text.units(), &bytes_);
  extendPastWrittenItem(itemBytes, type);
  return kOk;
}

void Parcel::extendPastWrittenItem(size_t itemBytes, ItemType type) {
  extendPastWholeItems(itemBytes, 1, parcel_items::isDescriptorItem(type) ? 1 : 0);
}

// Items the parcel wrote itself, or copied from another parcel's valid ones,
// are whole and valid: behind whole items they extend the valid prefix
// without being read back. Behind damage they are read, as appended bytes are.
void Parcel::extendPastWholeItems(size_t bytes, size_t items, size_t descriptorItems) {
  if (validBytes_ + bytes != bytes_.size()) {
    extendValidPrefix();
    return;
  }
  validBytes_ = bytes_.size();
  validItems_ += items;
  validDescriptorItems_ += descriptorItems;
}

// Scans forward from the end of the valid prefix. Behind intact items new
// items simply extend it; behind damage they stay unreadable, unless appended
// bytes complete a truncated item.
size_t Parcel::extendValidPrefix() {
  ItemView item;
  size_t objectItems = 0;
  while (parcel_items::viewItem(bytes_.data(), bytes_.size(), validBytes_, &item)) {
    validBytes_ += item.size;
    ++validItems_;
    if (parcel_items::isDescriptorItem(item.type)) ++validDescriptorItems_;
    if (parcel_items::namesObject(item)) ++objectItems;
  }
  return objectItems;
}

}  // namespace quorvel
