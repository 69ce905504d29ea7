/*
 * Hosts the sample echo object in a forked process under the quorvel service manager. Both entry
 * points connect, register, and announce readiness only after registration succeeded, then block
 * in serve(). Exit status 2 means no connection, 3 a refused registration and 1 a failing serve.
 */
#include "bench/echo_service.h"

#include <memory>

#include "bench/forked_child.h"
#include "services/echo_service.h"

namespace quorvel::bench {

sp<ServiceObject> makeEchoObject() { return makeStrong<services::EchoService>(); }

int runEchoService(const std::string& socketPath, int readyFd) {
  std::unique_ptr<ServiceHost> host;
  if (ServiceHost::connect(socketPath.c_str(), &host) != kOk) return 2;
  if (host->registerService(String16(kEchoServiceName), makeEchoObject()) != kOk) return 3;
  ForkedChild::announceReady(readyFd);
  return host->serve() == kOk ? 0 : 1;
}

int runReconnectingEcho(const std::string& socketPath, const std::string& name, int readyFd) {
  ServiceHostOptions options;
  // With kReconnect the host re-registers the name when the manager returns, rather than ending
  // serve().
  options.onManagerLoss = OnManagerLoss::kReconnect;
  std::unique_ptr<ServiceHost> host;
  if (ServiceHost::connect(socketPath.c_str(), std::move(options), &host) != kOk) return 2;
  if (host->registerService(String16(name.c_str()), makeEchoObject()) != kOk) return 3;
  ForkedChild::announceReady(readyFd);
  return host->serve() == kOk ? 0 : 1;
}

}  // namespace quorvel::bench
