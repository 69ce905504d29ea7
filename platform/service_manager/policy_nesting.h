// A pre-scan of a policy file that bounds how deeply its TOML nests before
// toml++ sees it: toml++ builds one table per dotted key part, header part,
// array and inline table, and tears the tree down by recursion, so a file
// nested tens of thousands deep overflows the stack. The scan knows the four
// string kinds, comments, brackets, braces and dots, so nothing inside a
// string or comment counts. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::manager {

// Levels allowed in total: header parts, key parts, arrays and inline tables
// along one path from the root. A policy needs four.
inline constexpr size_t kMaxPolicyNesting = 64;

// The line (from 1) where the text first nests deeper than
// kMaxPolicyNesting, or 0 when it never does.
size_t lineNestedTooDeep(std::string_view text);

}  // namespace quorvel::manager
