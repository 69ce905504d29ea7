// The peers' client: sd-bus (libsystemd) calling the sd-bus echo service
// through a bus (dbus-daemon or dbus-broker).
#pragma once

#include <memory>
#include <string>

#include "bench/dbus_compare/echo_client.h"

namespace quorvel::bench {

// Connects to the bus at address; null when that fails.
std::unique_ptr<EchoClient> connectSdbusEcho(const std::string& address);

}  // namespace quorvel::bench
