// An sd-bus connection to a private bus, owned: unreferenced (flushed and
// closed) on destruction. For the sd-bus client and service of the
// comparison; used by one thread.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace quorvel::bench {

class SdbusConnection {
 public:
  // Connects to `address` (a D-Bus address string) as a bus client, that is
  // with the Hello call a bus expects; check ok() afterwards.
  explicit SdbusConnection(const std::string& address);
  ~SdbusConnection();
  SdbusConnection(const SdbusConnection&) = delete;
  SdbusConnection& operator=(const SdbusConnection&) = delete;

  bool ok() const { return bus_ != nullptr; }
  sd_bus* get() const { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace quorvel::bench
