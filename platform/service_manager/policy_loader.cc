/*
 * Loads the access policy at start and reloads it later, keeping the policy in force whenever the
 * file is unsettled, invalid or gone. A reload goes ahead only when the file has not changed
 * within kSettleSeconds and its stat is the same before and after the read; otherwise it is
 * deferred by a one-second alarm, and retryDue repeats reload while retries_ counts deferrals up
 * to kMaxRetries. fromFile_ records that a policy has come from the file, which decides how a
 * vanished file is logged.
 */
#include "service_manager/policy_loader.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "service_manager/policy_file.h"

namespace quorvel::manager {
namespace {

// Picks the noun by count, so 1 gives "1 rule" and 0 gives "0 rules".
std::string counted(size_t count, const char* noun, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? noun : plural);
}

std::string countsOf(const AccessPolicy& policy) {
  return counted(policy.ruleCount(), "rule", "rules") + ", " +
         counted(policy.reservationCount(), "reservation", "reservations");
}

// What tells one version of the file from another.
struct FileVersion {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  // A missing file compares equal to another missing file, since the remaining fields then stay
  // zero.
  bool operator==(const FileVersion& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileVersion versionOf(const std::string& path) {
  struct stat status {};
  FileVersion version;
  if (::stat(path.c_str(), &status) != 0) return version;
  version = {true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
  return version;
}

// True when the file (its contents, name or mode) changed within the last
// seconds; a clock set back counts as recent too.
bool changedRecently(const FileVersion& version, int seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Only seconds are compared: with seconds at 1 and a change at 100.9 s, now at 101.5 s gives a
  // difference of 1 and counts as recent, while 102.0 s gives 2 and does not; a clock set back
  // gives a negative difference.
  const timespec& last =
      version.changed.tv_sec > version.modified.tv_sec ? version.changed : version.modified;
  return now.tv_sec - last.tv_sec <= seconds;
}

}  // namespace

bool PolicyLoader::loadAtStart(AccessPolicy* policy, std::string* error) {
  PolicyRules rules;
  switch (readPolicyFile(path_, &rules, error)) {
    case PolicyFileStatus::kAbsent:
      if (mustExist_) {
        *error = path_ + ": no such access policy file";
        return false;
      }
      startSummary_ =
          "no access policy (" + path_ + " absent): every user may register and call every name";
      *policy = AccessPolicy();
      return true;
    // readPolicyFile has already written *error.
    case PolicyFileStatus::kInvalid:
      return false;
    case PolicyFileStatus::kRead:
      break;
  }
  *policy = AccessPolicy(std::move(rules));
  fromFile_ = true;
  startSummary_ = "access policy " + path_ + ": " + countsOf(*policy);
  return true;
}

bool PolicyLoader::deferReload(const char* why) {
  if (retries_ >= kMaxRetries) {
    log_.warning("access policy not reloaded, the one in force stays: " + path_ +
                 " kept changing for " + std::to_string(kMaxRetries) + " s");
    retries_ = 0;
    return false;
  }
  if (retries_ == 0) {
    log_.line("access policy " + path_ + " " + why + "; the one in force stays until it has" +
              " been left alone for a second");
  }
  ++retries_;
  ::alarm(1);
  return true;
}

std::optional<AccessPolicy> PolicyLoader::retryDue() {
  // Without a pending deferral, an alarm does nothing here.
  if (retries_ == 0) return std::nullopt;
  return reload();
}

std::optional<AccessPolicy> PolicyLoader::reload() {
  const FileVersion before = versionOf(path_);
  // One second's rest, so that a file written in several steps is taken
  // only once the last of them is done.
  if (before.exists && changedRecently(before, kSettleSeconds)) {
    deferReload("changed within the last second");
    return std::nullopt;
  }
  PolicyRules rules;
  std::string error;
  const PolicyFileStatus status = readPolicyFile(path_, &rules, &error);
  // A stat that differs after the read, including the file appearing or vanishing, means the text
  // read may mix versions.
  if (!(versionOf(path_) == before)) {
    deferReload("changed while it was read");
    return std::nullopt;
  }
  retries_ = 0;
  switch (status) {
    case PolicyFileStatus::kAbsent:
      if (fromFile_) {
        log_.warning("access policy " + path_ + " is gone; the policy read before stays");
      } else {
        log_.line("still no access policy (" + path_ + " absent)");
      }
      return std::nullopt;
    case PolicyFileStatus::kInvalid:
      log_.warning("access policy not reloaded, the one in force stays: " + error);
      return std::nullopt;
    case PolicyFileStatus::kRead:
      break;
  }
  AccessPolicy policy(std::move(rules));
  fromFile_ = true;
  log_.line("access policy " + path_ + " reloaded: " + countsOf(policy));
  return policy;
}

}  // namespace quorvel::manager
