// RemoteServiceManager: the ServiceManager a client holds, answering lookups
// and listings by asking the manager over its connection. Reference counted;
// used by one thread at a time.
#pragma once

#include "client/manager_connection.h"
#include "quorvel/client/service_manager.h"

namespace quorvel {

class RemoteServiceManager : public ServiceManager {
 public:
  explicit RemoteServiceManager(sp<ManagerConnection> connection)
      : connection_(std::move(connection)) {}

  sp<IBinder> lookupService(const String16& name) override;
  Vector<String16> listServiceNames() override;
  Vector<ListedService> listServices() override;

 private:
  // Appends one page of names following after to names (and, when handles
  // is not null, their handles to handles); *more tells whether another page
  // follows.
  StatusCode listPage(const String16& after, std::vector<String16>* names,
                      std::vector<uint64_t>* handles, bool* more);
  // Every page; false when the listing failed.
  bool listAll(std::vector<String16>* names, std::vector<uint64_t>* handles);

  sp<ManagerConnection> connection_;
};

}  // namespace quorvel
