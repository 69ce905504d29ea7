// Reading the access policy file: TOML, checked strictly (an unknown key, a
// wrong type, an invalid name or an unknown user or group is an error naming
// the file and line), with user and group names resolved to ids once, here.
// The format is described in docs/security.md and in the example file
// installed with the documentation. Pure functions, apart from the account
// lookups; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service_manager/access_policy.h"

namespace quorvel::manager {

// A policy file larger than this is refused rather than read.
inline constexpr size_t kMaxPolicyFileBytes = 1024 * 1024;

enum class PolicyFileStatus { kRead, kAbsent, kInvalid };

// Reads the file at path into *rules. kAbsent when there is no such file;
// kInvalid with *error as one line, "PATH:LINE: reason" (or "PATH: reason"
// when no line is at fault).
PolicyFileStatus readPolicyFile(const std::string& path, PolicyRules* rules, std::string* error);

// The same for text already read; path only names it in errors.
bool parsePolicyText(std::string_view text, const std::string& path, PolicyRules* rules,
                     std::string* error);

}  // namespace quorvel::manager
