// The service the runtime benchmarks call: the sample echo object
// (services/echo_service.h), which answers every transaction with the
// request's items. runEchoService() is the body of the forked process that
// hosts it.
#pragma once

#include <string>

#include "quorvel/service/service_host.h"
#include "quorvel/utils/strong_pointer.h"

namespace quorvel::bench {

inline constexpr const char* kEchoServiceName = "bench.echo";

sp<ServiceObject> makeEchoObject();

// Connects to the manager at socketPath, registers an echo object as
// kEchoServiceName, announces readiness on readyFd and serves until the
// manager goes away. Returns a process exit status.
int runEchoService(const std::string& socketPath, int readyFd);

// As runEchoService, under `name`, but the host waits for a manager that went
// away to come back and registers the name again (OnManagerLoss::kReconnect);
// serves until it holds no name.
int runReconnectingEcho(const std::string& socketPath, const std::string& name, int readyFd);

}  // namespace quorvel::bench
