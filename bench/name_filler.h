// Fills a service manager with many registered names, as a memory load. The
// names stay registered while the NameFiller lives: it keeps the service
// connections that own them open. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/service/service_host.h"
#include "quorvel/utils/status.h"

namespace quorvel::bench {

class NameFiller {
 public:
  // Registers count distinct names for one echo object, moving on to a new
  // connection whenever the manager's per-connection cap is reached.
  [[nodiscard]] StatusCode registerNames(const std::string& socketPath, size_t count);

  size_t connectionCount() const { return hosts_.size(); }

 private:
  std::vector<std::unique_ptr<ServiceHost>> hosts_;
};

}  // namespace quorvel::bench
