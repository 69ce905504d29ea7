/*
 * Gives IBinder's defaults for objects that cannot die or answer calls, and finds the object a
 * parcel holds for an object item.
 */
#include "quorvel/ipc/ibinder.h"

#include "ipc/parcel_access.h"

namespace quorvel {

// Only remote objects can die; they override both.
StatusCode IBinder::watchDeath(const sp<DeathWatcher>& /*watcher*/) { return kBadValue; }

StatusCode IBinder::unwatchDeath(const sp<DeathWatcher>& /*watcher*/) { return kNameNotFound; }

StatusCode IBinder::answerRemoteCall(uint32_t /*code*/, const Parcel& /*request*/,
                                     Parcel* /*reply*/, uint32_t /*flags*/,
                                     const CallerIdentity& /*caller*/) {
  return kUnknownTransaction;
}

sp<IBinder> internal::ParcelAccess::objectFor(const Parcel& parcel,
                                              const parcel_items::ItemView& item) {
  for (const sp<IBinder>& object : parcel.objects_) {
    // An object item matches by remote handle; any other item matches only a local object (handle
    // 0) with that id. The first match wins; null when none matches, as for a bare handle.
    const bool matches = item.type == ItemType::kObject
                             ? object->handle() == item.number
                             : object->handle() == 0 && object->localObjectId() == item.number;
    if (matches) return object;
  }
  return nullptr;
}

}  // namespace quorvel
