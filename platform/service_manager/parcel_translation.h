// ParcelTranslation: the objects in one parcel as the daemon carries it from
// its writer to its receiver (a call's request, or its reply). Reading the
// parcel counts each tag-7 write of the writer's own objects (handles made as
// needed) and checks that the writer may pass each handle it names; the
// parcel can then be shown to monitors with every object as a handle, and
// delivered: the receiver gets a reference per handle (within its user's
// quota) and its own objects back as tag 7. Nothing is added to the receiver
// until the whole parcel checked out. Records a parcel made that end up held
// by nobody are left to ObjectTable::settle(). Borrows the table, which must
// outlive it; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/utils/status.h"
#include "service_manager/object_table.h"

namespace quorvel::manager {

class ParcelTranslation {
 public:
  // Reads the parcel's object items up to the first malformed byte (what
  // follows is carried unchanged). The bytes are only read here.
  ParcelTranslation(ObjectTable& objects, ConnectionId writer, const uint8_t* parcel, size_t size);

  // kOk, or kBadValue when an item may not pass (a tag 7 from a peer below
  // version 4 or with id 0, or a handle the writer may not pass).
  StatusCode status() const { return status_; }
  bool hasObjects() const { return !items_.empty(); }
  // Descriptor items (descriptors and blobs) among the valid items: the
  // frame must carry exactly as many descriptors.
  size_t descriptorItems() const { return descriptorItems_; }

  // The parcel with every object as a handle, for the monitors (also when
  // status() is not kOk).
  std::vector<uint8_t> neutralCopy(const uint8_t* parcel, size_t size) const;
  // Rewrites a copy of the parcel read (same size) for the receiver and adds
  // its references. kLimitReached, with nothing added or rewritten, when its
  // user's reference quota has no room. Only after status() was kOk.
  [[nodiscard]] StatusCode deliver(ConnectionId receiver, uint8_t* parcel);

 private:
  struct Item {
    size_t offset = 0;
    uint64_t handle = 0;
  };

  ObjectTable& objects_;
  StatusCode status_ = kOk;
  // The object items to rewrite, by their offset: every valid tag 7, and
  // each handle that passed before any failure.
  std::vector<Item> items_;
  size_t descriptorItems_ = 0;
};

}  // namespace quorvel::manager
