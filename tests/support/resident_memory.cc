/*
 * Reads VmRSS from the process's /proc status file by scanning whitespace-separated words for the
 * label.
 */
#include "tests/support/resident_memory.h"

#include <fstream>
#include <string>

namespace tolvane::testing {

int64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The line reads "VmRSS:     1234 kB".
  for (std::string field; status >> field;) {
    if (field == "VmRSS:") {
      int64_t kib = -1;
      status >> kib;
      return kib;
    }
  }
  // The label was never found or the file never opened.
  return -1;
}

}  // namespace tolvane::testing
