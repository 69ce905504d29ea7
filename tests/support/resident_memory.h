// A process's resident set size, for the tests and benchmarks that judge
// memory, and whether this build's sizes mean anything. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tolvane::testing {

// An address-sanitized build keeps freed memory in quarantine and pads every
// allocation, so its resident sizes say nothing about what a process holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// VmRSS of pid in KiB, or -1 when it cannot be read.
int64_t residentKiB(pid_t pid);

}  // namespace tolvane::testing
