#include "quorvel/client/service_manager.h"

#include <cstdlib>
#include <mutex>

#include "client/manager_connection.h"
#include "client/remote_service_manager.h"

namespace quorvel {

StatusCode ServiceManager::listNamedObjects(Vector<ListedService>* out) {
  const Vector<String16> names = listServiceNames();
  *out = Vector<ListedService>();
  out->reserve(names.size());
  for (const String16& name : names) out->add(ListedService{name, lookupService(name)});
  return kOk;
}

Vector<ListedService> ServiceManager::listNamedObjects() {
  Vector<ListedService> services;
  (void)listNamedObjects(&services);  // a failed listing is left empty
  return services;
}

const char* serviceManagerPath() {
  const char* fromEnvironment = std::getenv(kServiceManagerEnvironmentVariable);
  return fromEnvironment != nullptr && fromEnvironment[0] != '\0' ? fromEnvironment
                                                                  : kDefaultServiceManagerPath;
}

sp<ServiceManager> connectServiceManager(const char* path) {
  sp<ManagerConnection> connection = ManagerConnection::open(path);
  if (connection == nullptr) return nullptr;
  return sp<ServiceManager>(new RemoteServiceManager(path, std::move(connection)));
}

sp<ServiceManager> defaultServiceManager() {
  // The process's one shared manager; a failed attempt is not remembered, so
  // a later call may find a manager that has started since. Once made, the
  // shared manager replaces a lost connection itself.
  static std::mutex mutex;
  static sp<ServiceManager> shared;
  std::lock_guard<std::mutex> lock(mutex);
  if (shared == nullptr) shared = connectServiceManager(serviceManagerPath());
  return shared;
}

}  // namespace quorvel
