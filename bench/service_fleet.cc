/*
 * Starts background test-service processes that register given names against a private manager,
 * with their logs discarded, and splits names round-robin so one count can be spread over several
 * processes.
 */
#include "bench/service_fleet.h"

namespace quorvel::bench {

bool ServiceFleet::start(const std::vector<std::string>& names,
                         const std::vector<std::string>& options) {
  std::vector<std::string> args = {"--log", "/dev/null"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), names.begin(), names.end());
  services_.push_back(std::make_unique<tolvane::testing::DaemonizedProcess>(
      manager_, tolvane::testing::testServicePath(), args));
  return services_.back()->started();
}

std::vector<std::string> spreadNames(const std::string& prefix, size_t count, size_t groups,
                                     size_t group) {
  std::vector<std::string> names;
  // With count 10 and groups 3, group 1 takes i = 1, 4, 7, named PREFIX.g1.n0, .n1 and .n2.
  for (size_t i = group; i < count; i += groups) {
    names.push_back(prefix + ".g" + std::to_string(group) + ".n" + std::to_string(i / groups));
  }
  return names;
}

}  // namespace quorvel::bench
