#include "bench/service_fleet.h"

#include "bench/launched_daemon.h"
#include "bench/posix_io.h"

namespace quorvel::bench {

ServiceFleet::~ServiceFleet() {
  for (const pid_t pid : pids_) stopProcess(pid);
}

bool ServiceFleet::start(const std::vector<std::string>& names,
                         const std::vector<std::string>& options) {
  std::vector<std::string> argv = {QUORVEL_BENCH_TEST_SERVICE_PROGRAM, "--socket",
                                   manager_.socketPath(), "--log", "/dev/null"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), names.begin(), names.end());
  const pid_t pid =
      launchDaemon(std::move(argv), manager_.directory(), "service" + std::to_string(pids_.size()));
  if (pid < 0) return false;
  pids_.push_back(pid);
  return true;
}

std::vector<std::string> spreadNames(const std::string& prefix, size_t count, size_t groups,
                                     size_t group) {
  std::vector<std::string> names;
  for (size_t i = group; i < count; i += groups) {
    names.push_back(prefix + ".g" + std::to_string(group) + ".n" + std::to_string(i / groups));
  }
  return names;
}

}  // namespace quorvel::bench
