// What the runtime's own tests may do to a parcel that its users may not:
// append bytes verbatim, to make damaged or oversized parcels. Internal, never
// installed, not exported from the library. Not thread-safe (as Parcel).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvel/ipc/parcel.h"

namespace quorvel {
namespace internal {

struct ParcelAccess {
  static void appendUnvalidatedBytes(Parcel& parcel, const uint8_t* bytes, size_t count);
};

}  // namespace internal

// Appends bytes verbatim, without validation and beyond kMaxParcelBytes;
// they are checked as they are read or printed.
inline void appendUnvalidatedBytes(Parcel& parcel, const uint8_t* bytes, size_t count) {
  internal::ParcelAccess::appendUnvalidatedBytes(parcel, bytes, count);
}

}  // namespace quorvel
