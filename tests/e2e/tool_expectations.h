// What the tool's end-to-end tests expect to see, written out independently
// of the tool's code, and the small helpers they share.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process_harness.h"

namespace tolvane::testing {

inline constexpr const char* kUsage =
    "Usage: tolvane [-h|-?]\n"
    "       tolvane list\n"
    "       tolvane check SERVICE\n"
    "       tolvane call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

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
