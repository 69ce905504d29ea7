// The daemon's defaults, each written once: the options start from them, the
// limit structs the daemon's parts take start from them, and --help prints
// them. Constants only; thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quorvel::manager {

inline constexpr const char* kDefaultSocketPath = "/run/quorvel/service-manager.sock";
// Read at start-up when it exists and --policy names no other file:
// /etc/quorvel/policy.toml unless the build was configured with another.
inline constexpr const char* kDefaultPolicyPath = QUORVEL_DEFAULT_POLICY_FILE;
// Where --daemon logs without --log-file when no system logger listens:
// /var/log/quorvel/service-manager.log unless the build was configured with another.
inline constexpr const char* kFallbackLogPath = QUORVEL_FALLBACK_LOG_FILE;

inline constexpr uint32_t kDefaultCallTimeoutMs = 25000;
inline constexpr size_t kDefaultMaxConnections = 1024;
inline constexpr size_t kDefaultMaxConnectionsInHello = 128;
inline constexpr size_t kDefaultMaxNamesPerConnection = 16384;
inline constexpr size_t kDefaultMaxNamesPerUid = 16384;
inline constexpr size_t kDefaultMaxNames = 100000;
inline constexpr size_t kDefaultMaxCallsPerUid = 1024;
// Distinct (connection, handle) references and death links one user's
// connections may hold; root is not limited.
inline constexpr size_t kDefaultMaxReferencesPerUid = 65536;
inline constexpr size_t kDefaultMaxDeathLinksPerUid = 16384;
// One-way calls forwarded and not yet answered by their service, per
// object and per user (root is bound by the first only).
inline constexpr size_t kDefaultMaxOneWayPerObject = 1024;
inline constexpr size_t kDefaultMaxOneWayPerUid = 4096;
// Descriptors passing through the daemon (sent with calls and replies, not
// yet handed on) per user but root, and in all.
inline constexpr size_t kDefaultMaxDescriptorsPerUid = 256;
inline constexpr size_t kMaxDescriptorsHeld = 4096;
inline constexpr size_t kDefaultMaxQueuedBytesPerUid = 16 * 1024 * 1024;
inline constexpr uint32_t kDefaultHelloTimeoutMs = 3000;
inline constexpr uint32_t kDefaultFrameTimeoutMs = 10000;
inline constexpr uint32_t kDefaultIdleTimeoutMs = 300000;
inline constexpr uint32_t kDefaultNameHoldMs = 5000;

// Unless told otherwise each user may hold a quarter of the connections:
// never all of them, and never none.
constexpr size_t defaultConnectionsPerUid(size_t maxConnections) {
  return std::max<size_t>(1, maxConnections / 4);
}

}  // namespace quorvel::manager
