/*
 * Reads a parcel's items once to note the writer's tag-7 objects and check the handles it passes,
 * then rewrites only those recorded offsets for monitors or for one receiver. Each rewrite puts a
 * tag and an eight-byte value where an object item already stood, so the parcel's size and its
 * other items never move. deliver() checks the receiver's quota before it adds or writes anything.
 */
#include "service_manager/parcel_translation.h"

#include <algorithm>

#include "ipc/parcel_items.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// The value goes little-endian into the eight bytes after the tag's kTagBytes; handle 0x0102, for
// example, is written 0x02, 0x01, then six zeros.
void writeItem(uint8_t* parcel, size_t offset, ItemType type, uint64_t value) {
  parcel[offset] = static_cast<uint8_t>(type);
  for (size_t byte = 0; byte < 8; ++byte) {
    parcel[offset + parcel_items::kTagBytes + byte] = static_cast<uint8_t>(value >> (8 * byte));
  }
}

}  // namespace

ParcelTranslation::ParcelTranslation(ObjectTable& objects, ConnectionId writer,
                                     const uint8_t* parcel, size_t size)
    : objects_(objects) {
  const bool writerKnowsObjects = objects.versionOf(writer) >= wire::kObjectsVersion;
  parcel_items::ItemView item;
  // Past a failure the walk goes on only to count the writer's tag-7 writes:
  // its library counted them all, so the daemon must report them all.
  for (size_t offset = 0; parcel_items::viewItem(parcel, size, offset, &item);
       offset += item.size) {
    if (item.type == ItemType::kFileDescriptor || item.type == ItemType::kBlob) {
      ++descriptorItems_;
    } else if (item.type == ItemType::kLocalObject) {
      // Fails the parcel, but the walk goes on, so later tag-7 writes are still noted while later
      // handles stop being recorded.
      if (!writerKnowsObjects || item.number == 0) {
        status_ = kBadValue;
        continue;
      }
      items_.push_back({offset, objects.noteWrite({writer, item.number})});
    } else if (item.type == ItemType::kObject && item.number != 0 && status_ == kOk) {
      // A handle whose object is gone passes as it is, giving no reference.
      if (objects.find(item.number) == nullptr) continue;
      if (!objects.mayUse(writer, item.number)) {
        status_ = kBadValue;
        continue;
      }
      items_.push_back({offset, item.number});
    }
  }
}

std::vector<uint8_t> ParcelTranslation::neutralCopy(const uint8_t* parcel, size_t size) const {
  std::vector<uint8_t> copy(parcel, parcel + size);
  for (const Item& item : items_)
    writeItem(copy.data(), item.offset, ItemType::kObject, item.handle);
  return copy;
}

StatusCode ParcelTranslation::deliver(ConnectionId receiver, uint8_t* parcel) {
  std::vector<uint64_t> fresh;
  for (const Item& item : items_) {
    const ObjectRecord* record = objects_.find(item.handle);
    if (record != nullptr && record->owner != receiver &&
        !objects_.holdsReference(receiver, item.handle)) {
      fresh.push_back(item.handle);
    }
  }
  // A handle named twice needs only one new reference, so duplicates are removed before the quota
  // is asked about their count.
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  if (!objects_.referencesFit(receiver, fresh.size())) return kLimitReached;
  const bool receiverKnowsObjects = objects_.versionOf(receiver) >= wire::kObjectsVersion;
  for (const Item& item : items_) {
    const ObjectRecord* record = objects_.find(item.handle);
    if (record == nullptr) continue;  // cannot happen: nothing is forgotten before settle()
    // The receiver's own object goes back as tag 7 with its id when it speaks kObjectsVersion; an
    // older owner gets the plain handle and no reference.
    if (record->owner != receiver) {
      objects_.addReference(receiver, item.handle);
      writeItem(parcel, item.offset, ItemType::kObject, item.handle);
    } else if (receiverKnowsObjects) {
      writeItem(parcel, item.offset, ItemType::kLocalObject, record->id);
    } else {
      writeItem(parcel, item.offset, ItemType::kObject, item.handle);
    }
  }
  return kOk;
}

}  // namespace quorvel::manager
