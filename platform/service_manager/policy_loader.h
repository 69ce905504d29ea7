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
  // The policy to apply now, or nothing when the one in force stays. A file
  // changed within the last second, or while it was read, is not taken: the
  // reload is tried again a second later (SIGALRM, see retryDue()), so a
  // file still being written is never half loaded.
  std::optional<AccessPolicy> reload();
  // Called on SIGALRM: the deferred reload, if one waits.
  std::optional<AccessPolicy> retryDue();

  // How long a file must have been left alone, and how many seconds a reload
  // waits for that before it gives up.
  static constexpr int kSettleSeconds = 1;
  static constexpr int kMaxRetries = 30;

 private:
  std::string path_;
  bool mustExist_;
  DaemonLog& log_;
  // Schedules another try in a second; false once it has waited too long.
  bool deferReload(const char* why);

  bool fromFile_ = false;  // a policy read from the file is in force
  int retries_ = 0;        // of the deferred reload; 0 when none waits
  std::string startSummary_;
};

}  // namespace quorvel::manager
