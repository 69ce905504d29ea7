// What the tool's end-to-end tests expect to see, and the small helpers they
// share. The usage text and the case tables are the ones the unit tests read.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process_harness.h"
#include "tool/tool_cases.h"
#include "tool/usage_text.h"

namespace tolvane::testing {

// How the test service logs the interface query, after the service's name.
inline constexpr const char* kQueryLogSuffix = " code=1598968902 flags=0 Parcel()";

// The tool's command line: its path, then words.
inline std::vector<std::string> toolLine(const std::vector<std::string>& words) {
  std::vector<std::string> line = {toolPath()};
  line.insert(line.end(), words.begin(), words.end());
  return line;
}

// The service's log once it holds at least count entries (or the wait ran out).
inline std::vector<std::string> transactionsAfter(const TestService& service, size_t count) {
  waitUntil([&] { return service.transactions().size() >= count; });
  return service.transactions();
}

}  // namespace tolvane::testing
