/*
 * Owns an sd-bus client connection; bus_ is set only once every setup step has succeeded, so ok()
 * is false after any failure.
 */
#include "bench/dbus_compare/sdbus_connection.h"

namespace quorvel::bench {

SdbusConnection::SdbusConnection(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return;
  }
  bus_ = bus;
}

SdbusConnection::~SdbusConnection() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

}  // namespace quorvel::bench
