// DaemonOptions: the daemon's command line, declared once and read into plain
// values. Parsing uses getopt_long's process-wide state: single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "program_support/command_line.h"
#include "service_manager/daemon_defaults.h"

namespace quorvel::manager {

inline constexpr const char* kSocketEnvironmentVariable = "QUORVEL_SERVICE_MANAGER";

struct DaemonOptions {
  std::string socketPath;        // from --socket, else the environment, else the default
  std::string pidFile;           // empty: none
  std::string logFile;           // empty: standard error, or the system log after --daemon
  std::string policyFile;        // from --policy, else kDefaultPolicyPath
  bool policyFileGiven = false;  // by --policy: then it must exist
  std::string checkPolicyFile;   // from --check-policy: read it, report and exit
  bool detach = false;
  bool verbose = false;
  uint32_t callTimeoutMs = kDefaultCallTimeoutMs;
  size_t maxConnections = kDefaultMaxConnections;
  size_t maxConnectionsPerUid = 0;  // 0: defaultConnectionsPerUid(maxConnections)
  size_t maxNamesPerConnection = kDefaultMaxNamesPerConnection;
  size_t maxNamesPerUid = kDefaultMaxNamesPerUid;
  size_t maxNames = kDefaultMaxNames;
  size_t maxCallsPerUid = kDefaultMaxCallsPerUid;
  size_t maxOneWayPerObject = kDefaultMaxOneWayPerObject;
  size_t maxOneWayPerUid = kDefaultMaxOneWayPerUid;
  size_t maxDescriptorsPerUid = kDefaultMaxDescriptorsPerUid;
  size_t maxReferencesPerUid = kDefaultMaxReferencesPerUid;
  size_t maxDeathLinksPerUid = kDefaultMaxDeathLinksPerUid;
  size_t maxQueuedBytesPerUid = kDefaultMaxQueuedBytesPerUid;
  uint32_t helloTimeoutMs = kDefaultHelloTimeoutMs;
  uint32_t frameTimeoutMs = kDefaultFrameTimeoutMs;
  uint32_t idleTimeoutMs = kDefaultIdleTimeoutMs;
  size_t maxConnectionsInHello = kDefaultMaxConnectionsInHello;
  // From --name-record; empty: nameRecordBeside(the socket's path).
  std::string nameRecord;
  // How long a start keeps recorded names for their owners.
  uint32_t nameHoldMs = kDefaultNameHoldMs;

  // The per-user connection cap in force: never all of the connections.
  size_t connectionsPerUid() const {
    return maxConnectionsPerUid != 0 ? maxConnectionsPerUid
                                     : defaultConnectionsPerUid(maxConnections);
  }
};

// The daemon's options, their defaults and its --help.
const CommandLine& daemonCommandLine();

// Reads argv[1..argc). environmentSocket is the value of
// QUORVEL_SERVICE_MANAGER (null when unset; empty counts as unset). On
// kUsageError, *error holds one line (no newline) saying what was wrong.
ParseOutcome parseDaemonOptions(int argc, char** argv, const char* environmentSocket,
                                DaemonOptions* options, std::string* error);

// Where the name record lives unless --name-record says: beside the socket,
// named after it ("/run/quorvel/service-manager.sock" gives
// "/run/quorvel/service-manager.names").
std::string nameRecordBeside(const std::string& socketPath);

}  // namespace quorvel::manager
