// A parcel's descriptor and blob items and the descriptors it holds for them.
// descriptors_[k] belongs to the k-th descriptor item among the valid items;
// every change here keeps that pairing.
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/unique_fd.h"
#include "ipc/descriptor_io.h"
#include "ipc/parcel_access.h"
#include "ipc/parcel_items.h"
#include "quorvel/ipc/parcel.h"

namespace quorvel {

using internal::ParcelAccess;

StatusCode Parcel::writeFileDescriptor(int fd) {
  if (fd < 0) return kBadValue;
  if (!parcel_items::fitsAfter(bytes_.size(), parcel_items::kFileDescriptorItemSize)) {
    return kMessageTooLarge;
  }
  UniqueFd copy;
  const StatusCode status = descriptor_io::duplicate(fd, &copy);
  if (status != kOk) return status;
  return writeDescriptorItem(ItemType::kFileDescriptor, 0, std::move(copy));
}

StatusCode Parcel::writeOwnedFileDescriptor(int fd) {
  UniqueFd owned(fd);
  if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) {
    (void)owned.release();  // not open: nothing to close
    return kBadValue;
  }
  return writeDescriptorItem(ItemType::kFileDescriptor, 0, std::move(owned));
}

StatusCode Parcel::writeBlob(const uint8_t* bytes, size_t count) {
  if (isDamaged()) return kBadValue;
  if (count > kMaxBlobBytes ||
      !parcel_items::fitsAfter(bytes_.size(), parcel_items::kBlobItemSize)) {
    return kMessageTooLarge;
  }
  UniqueFd region;
  const StatusCode status = descriptor_io::makeSealedRegion(bytes, count, &region);
  if (status != kOk) return status;
  return writeDescriptorItem(ItemType::kBlob, count, std::move(region));
}

StatusCode Parcel::writeDescriptorItem(ItemType type, uint64_t count, UniqueFd fd) {
  // Behind damage the item could never be read, and bytes appended later
  // could make items there that the descriptor would then be paired with.
  if (isDamaged()) return kBadValue;
  const size_t itemBytes =
      type == ItemType::kBlob ? parcel_items::kBlobItemSize : parcel_items::kFileDescriptorItemSize;
  if (!parcel_items::fitsAfter(bytes_.size(), itemBytes)) return kMessageTooLarge;
  alignDescriptors();
  parcel_items::putDescriptorItem(type, count, &bytes_);
  extendPastWrittenItem(itemBytes, type);
  descriptors_.push_back(std::make_shared<UniqueFd>(std::move(fd)));
  return kOk;
}

size_t Parcel::descriptorCount() const {
  return static_cast<size_t>(std::count_if(descriptors_.begin(), descriptors_.end(),
                                           [](const auto& fd) { return fd->valid(); }));
}

// Pads with empty entries where earlier descriptor items came without their
// descriptors (decoded or appended bytes), so the next descriptor added
// belongs to the next descriptor item and not to one of those.
void Parcel::alignDescriptors() {
  const size_t items = validDescriptorItems_;
  if (descriptors_.size() < items) descriptors_.resize(items, std::make_shared<UniqueFd>());
}

// Called before source's items from offset `from` are appended: takes along
// the descriptors they stand for, as many of them as source holds.
void Parcel::carryDescriptors(const Parcel& source, size_t from) {
  // Most parcels have none: not worth a walk over the items.
  if (source.validDescriptorItems_ == 0) return;
  const uint8_t* bytes = source.bytes_.data();
  const size_t first = ParcelAccess::descriptorItemCount(bytes, from);
  const size_t items = ParcelAccess::descriptorItemCount(bytes + from, source.validBytes_ - from);
  const size_t last = std::min(first + items, source.descriptors_.size());
  // Items appended behind damage are never read: their descriptors stay behind.
  if (first >= last || isDamaged()) return;
  // A copy first: source may be this parcel, whose vector alignment grows.
  const std::vector<std::shared_ptr<UniqueFd>> carried(
      source.descriptors_.begin() + static_cast<std::ptrdiff_t>(first),
      source.descriptors_.begin() + static_cast<std::ptrdiff_t>(last));
  alignDescriptors();
  descriptors_.insert(descriptors_.end(), carried.begin(), carried.end());
}

StatusCode ParcelAccess::adoptDescriptors(Parcel& parcel, std::vector<UniqueFd> received) {
  if (received.size() != descriptorItemCount(parcel)) {
    return kMalformedMessage;  // received goes out of scope here, closing them all
  }
  std::vector<std::shared_ptr<UniqueFd>> held;
  held.reserve(received.size());
  for (UniqueFd& fd : received) held.push_back(std::make_shared<UniqueFd>(std::move(fd)));
  parcel.descriptors_ = std::move(held);
  return kOk;
}

size_t ParcelAccess::descriptorItemCount(const uint8_t* bytes, size_t size) {
  size_t count = 0;
  parcel_items::ItemView item;
  for (size_t offset = 0; parcel_items::viewItem(bytes, size, offset, &item); offset += item.size) {
    if (parcel_items::isDescriptorItem(item.type)) ++count;
  }
  return count;
}

int ParcelAccess::descriptorAt(const Parcel& parcel, size_t offset) {
  const size_t index = descriptorItemCount(parcel.bytes_.data(), offset);
  if (index >= parcel.descriptors_.size()) return -1;
  return parcel.descriptors_[index]->get();
}

}  // namespace quorvel
