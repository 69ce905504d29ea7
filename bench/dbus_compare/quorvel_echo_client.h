// The project's side of the comparison: the client library calling
// bench/echo_service's object through a quorvel-service-manager.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "bench/dbus_compare/echo_client.h"

namespace quorvel::bench {

// Connects to the manager at socketPath and looks up the echo service; null
// when either fails.
std::unique_ptr<EchoClient> connectQuorvelEcho(const std::string& socketPath);

// The largest byte array a call to the project can carry (its parcels are
// bounded, the array's item header included); every system gets this size as
// its "1 MiB" payload.
size_t largestQuorvelByteArray();

}  // namespace quorvel::bench
