// RemoteObject: the IBinder a client holds for an object registered with the
// service manager. It knows the manager's handle for the object and sends each
// invoke through the shared manager connection. Reference counted; used by one
// thread at a time (with every other user of the same connection).
#pragma once

#include <cstdint>

#include "client/manager_connection.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/utils/strong_pointer.h"

namespace quorvel {

// Reads a kInvokeReply payload into *reply (when not null) and returns the
// service's status, or kMalformedMessage when the payload is damaged.
StatusCode readInvokeReply(const Frame& frame, Parcel* reply);

class RemoteObject : public IBinder {
 public:
  RemoteObject(sp<ManagerConnection> connection, uint64_t handle)
      : connection_(std::move(connection)), handle_(handle) {}

  [[nodiscard]] StatusCode invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) override;
  uint64_t handle() const override { return handle_; }
  const sp<ManagerConnection>& connection() const { return connection_; }

 private:
  sp<ManagerConnection> connection_;
  uint64_t handle_;
};

}  // namespace quorvel
