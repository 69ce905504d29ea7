#include "service_manager/policy_loader.h"

#include <utility>

#include "service_manager/policy_file.h"

namespace quorvel::manager {
namespace {

std::string counted(size_t count, const char* noun, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? noun : plural);
}

std::string countsOf(const AccessPolicy& policy) {
  return counted(policy.ruleCount(), "rule", "rules") + ", " +
         counted(policy.reservationCount(), "reservation", "reservations");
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

std::optional<AccessPolicy> PolicyLoader::reload() {
  PolicyRules rules;
  std::string error;
  switch (readPolicyFile(path_, &rules, &error)) {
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
