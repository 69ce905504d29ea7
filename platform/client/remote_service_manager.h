// RemoteServiceManager: the ServiceManager a client holds, answering lookups
// and listings by asking the manager over its connection. When that
// connection is lost (the manager was restarted), the next lookup or listing
// opens a new one to the same path; objects looked up before keep the old,
// dead connection. Reference counted; used by one thread at a time.
#pragma once

#include <string>

#include "client/manager_connection.h"
#include "quorvel/client/service_manager.h"

namespace quorvel {

class RemoteServiceManager : public ServiceManager {
 public:
  // connection was opened to path, where a lost connection is opened again.
  RemoteServiceManager(std::string path, sp<ManagerConnection> connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  sp<IBinder> lookupService(const String16& name) override;
  Vector<String16> listServiceNames() override;
  using ServiceManager::listNamedObjects;
  [[nodiscard]] StatusCode listNamedObjects(Vector<ListedService>* out) override;
  int eventDescriptor() const override { return connection_->eventDescriptor(); }
  [[nodiscard]] StatusCode handleEvents() override { return connection_->handleEvents(); }

 private:
  // Runs attempt(connection); when it fails because the connection is dead
  // (already, or since the attempt began), opens one new connection and makes
  // the attempt once more on it. Lookups and listings change nothing in the
  // manager, so repeating one is safe; a timed-out attempt is not repeated,
  // as it has already waited its full time. Returns the attempt's status.
  template <typename Attempt>
  StatusCode withLiveConnection(Attempt attempt);
  bool reconnect();

  // kOk with *object null when the name is not registered.
  StatusCode lookupOn(ManagerConnection& connection, const String16& name, sp<IBinder>* object);
  // Every page, into names (and, when handles is not null, their handles
  // into handles), which must start empty; kLimitReached once the listing
  // outgrows kMaxListedNames or kMaxListedNameBytes.
  StatusCode listAll(ManagerConnection& connection, std::vector<String16>* names,
                     std::vector<uint64_t>* handles);
  // Appends one page of names following after to names (and handles);
  // *more tells whether another page follows; *heldBytes adds the page's
  // names to the listing's cost.
  StatusCode listPage(ManagerConnection& connection, const String16& after,
                      std::vector<String16>* names, std::vector<uint64_t>* handles, bool* more,
                      size_t* heldBytes);

  std::string path_;
  sp<ManagerConnection> connection_;
};

}  // namespace quorvel
