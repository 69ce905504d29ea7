// IBinder: a remote object reached through the service manager. Operations
// are synchronous and run on the caller's thread; a remote object may be used
// from one thread at a time.
#pragma once

#include <cstdint>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/export.h"
#include "quorvel/utils/ref_base.h"
#include "quorvel/utils/status.h"

namespace quorvel {

// The transaction that asks an object for its interface token: the ASCII
// codes of '_', 'N', 'T', 'F', '_' in the most significant byte. The request
// is empty; the reply holds the token as one 16-bit string item.
inline constexpr uint32_t kQueryInterfaceCode = 0x5F4E5446;

class QUORVEL_EXPORT IBinder : public RefBase {
 public:
  // Sends one transaction and waits for its reply. On kOk *reply holds the
  // service's reply; on failure it holds what arrived (usually nothing).
  // Returns the service's own status, or kDeadObject when the service is gone,
  // kTimedOut when it did not answer in time, kMessageTooLarge when the
  // request exceeds the parcel limit, kMalformedMessage when the reply could
  // not be decoded (the items before the damage are kept).
  [[nodiscard]] virtual StatusCode invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                          uint32_t flags) = 0;

  // The handle written for this object in a parcel; 0 for local objects.
  virtual uint64_t handle() const { return 0; }
};

}  // namespace quorvel
