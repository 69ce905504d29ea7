// Reads a process's resident set size from /proc. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quorvel::bench {

// VmRSS of pid in KiB, or -1 when it cannot be read.
int64_t residentKiB(pid_t pid);

}  // namespace quorvel::bench
