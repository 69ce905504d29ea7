// PolicyLoader: where the daemon's access policy comes from. The file is
// read at start-up and again on SIGHUP, and the log says what is in force:
// the open policy when the default file is absent, else the file's rules. A
// reload that fails keeps the policy in force. Borrows the log, which must
// outlive it; not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "service_manager/access_policy.h"
#include "service_manager/daemon_log.h"

namespace quorvel::manager {

class PolicyLoader {
 public:
  // mustExist: the file was named on the command line, so its absence is an
  // error, not the open policy.
  PolicyLoader(std::string path, bool mustExist, DaemonLog& log)
      : path_(std::move(path)), mustExist_(mustExist), log_(log) {}

  // The policy to start with; false with *error (one line) when the daemon
  // must not start. Logs nothing: the daemon may yet fail to take its socket.
  [[nodiscard]] bool loadAtStart(AccessPolicy* policy, std::string* error);
  // What loadAtStart() found, for the start-up log: the open policy and why,
  // or the file's counts.
  const std::string& startSummary() const { return startSummary_; }
  // The policy to apply now, or nothing when the one in force stays.
  std::optional<AccessPolicy> reload();

 private:
  std::string path_;
  bool mustExist_;
  DaemonLog& log_;
  bool fromFile_ = false;  // a policy read from the file is in force
  std::string startSummary_;
};

}  // namespace quorvel::manager
