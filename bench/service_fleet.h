// Test-service processes holding registered names for the listing
// benchmarks: each one a quorvel-test-service started in the background
// against a benchmark's manager, stopped when the fleet is destroyed (destroy
// it before the manager). Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process_harness.h"

namespace quorvel::bench {

class ServiceFleet {
 public:
  explicit ServiceFleet(const tolvane::testing::PrivateServiceManager& manager)
      : manager_(manager) {}
  ServiceFleet(const ServiceFleet&) = delete;
  ServiceFleet& operator=(const ServiceFleet&) = delete;

  // Starts one more process registering names, with options before them
  // (its transaction log is discarded). False when it did not come up.
  [[nodiscard]] bool start(const std::vector<std::string>& names,
                           const std::vector<std::string>& options = {});

 private:
  const tolvane::testing::PrivateServiceManager& manager_;
  std::vector<std::unique_ptr<tolvane::testing::DaemonizedProcess>> services_;
};

// Group number `group` of `groups` nearly equal groups of count names
// "PREFIX.gG.nI", so that count names are spread over several processes.
std::vector<std::string> spreadNames(const std::string& prefix, size_t count, size_t groups,
                                     size_t group);

}  // namespace quorvel::bench
