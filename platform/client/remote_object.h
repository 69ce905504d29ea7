// RemoteObject: the IBinder a process holds for an object of another process
// (or for its own, reached through the manager by name). It knows the
// manager's handle for the object and sends each invoke through the shared
// manager connection; as it goes it gives back the references the manager
// counted for its connection, and unlinks its death watchers. One object
// per handle on a connection (ManagerConnection::proxyFor). Reference
// counted; used by one thread at a time (with every other user of the same
// connection).
#pragma once

#include <cstdint>

#include "client/manager_connection.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/utils/strong_pointer.h"

namespace quorvel {

class RemoteObject : public IBinder {
 public:
  RemoteObject(sp<ManagerConnection> connection, uint64_t handle)
      : connection_(std::move(connection)), handle_(handle) {}
  ~RemoteObject() override { connection_->proxyGone(handle_); }

  [[nodiscard]] StatusCode invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) override {
    return connection_->invokeHandle(handle_, code, request, reply, flags);
  }
  [[nodiscard]] StatusCode watchDeath(const sp<DeathWatcher>& watcher) override {
    return connection_->watchDeath(handle_, watcher);
  }
  [[nodiscard]] StatusCode unwatchDeath(const sp<DeathWatcher>& watcher) override {
    return connection_->unwatchDeath(handle_, watcher);
  }
  uint64_t handle() const override { return handle_; }
  const sp<ManagerConnection>& connection() const { return connection_; }

 private:
  sp<ManagerConnection> connection_;
  uint64_t handle_;
};

}  // namespace quorvel
