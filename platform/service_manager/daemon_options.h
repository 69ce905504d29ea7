// DaemonOptions: the daemon's command line, read into plain values, and its
// usage text. Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::manager {

inline constexpr const char* kDefaultSocketPath = "/run/quorvel/service-manager.sock";
inline constexpr const char* kSocketEnvironmentVariable = "QUORVEL_SERVICE_MANAGER";
// Read at start-up when it exists and --policy names no other file:
// /etc/quorvel/policy.toml unless the build was configured with another.
inline constexpr const char* kDefaultPolicyPath = QUORVEL_DEFAULT_POLICY_FILE;

struct DaemonOptions {
  std::string socketPath;  // from --socket, else the environment, else the default
  std::string pidFile;     // empty: none
  std::string logFile;     // empty: standard error, or the system log after --daemon
  std::string policyFile;  // from --policy, else kDefaultPolicyPath
  bool policyFileGiven = false;  // by --policy: then it must exist
  bool detach = false;
  bool verbose = false;
  uint32_t callTimeoutMs = 25000;
  size_t maxConnections = 1024;
  size_t maxConnectionsPerUid = 0;  // 0: a quarter of maxConnections
  size_t maxNamesPerConnection = 16384;
  size_t maxNamesPerUid = 16384;
  size_t maxNames = 100000;
  size_t maxCallsPerUid = 1024;
  size_t maxQueuedBytesPerUid = 16 * 1024 * 1024;
  uint32_t helloTimeoutMs = 3000;
  uint32_t frameTimeoutMs = 10000;
  uint32_t idleTimeoutMs = 300000;
  size_t maxConnectionsInHello = 128;
  // From --name-record; empty: nameRecordBeside(the socket's path).
  std::string nameRecord;
  uint32_t nameHoldMs = 5000;  // how long a start keeps recorded names for their owners

  // The per-user connection cap in force: never all of the connections.
  size_t connectionsPerUid() const {
    return maxConnectionsPerUid != 0 ? maxConnectionsPerUid
                                     : std::max<size_t>(1, maxConnections / 4);
  }
};

enum class OptionsVerdict { kRun, kShowHelp, kShowVersion, kBadUsage };

// Reads argv[1..argc). environmentSocket is the value of
// QUORVEL_SERVICE_MANAGER (null when unset; empty counts as unset). On
// kBadUsage, *error holds one line (no newline) saying what was wrong.
OptionsVerdict parseDaemonOptions(int argc, const char* const* argv, const char* environmentSocket,
                                  DaemonOptions* options, std::string* error);

// Where the name record lives unless --name-record says: beside the socket,
// named after it ("/run/quorvel/service-manager.sock" gives
// "/run/quorvel/service-manager.names").
std::string nameRecordBeside(const std::string& socketPath);

// The text --help prints, ending in a newline.
const char* daemonUsage();

}  // namespace quorvel::manager
