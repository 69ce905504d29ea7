// Feeds arbitrary text to the service manager's reading of its access policy
// file, as large as the daemon reads one: every input must be taken or
// refused with one line naming the file, never crash (deep nesting in any
// TOML form included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service_manager/policy_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::manager;
  if (size > kMaxPolicyFileBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PolicyRules rules;
  std::string error;
  if (parsePolicyText(text, "policy.toml", &rules, &error)) return 0;
  // A refusal is one line that names the file.
  if (error.rfind("policy.toml", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
  return 0;
}
