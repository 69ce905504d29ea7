// The processes of the stress program: a well-behaved client that keeps
// calling the echo service and measures each call, and the hostile peers of
// each attack. Each body runs in a forked child (ForkedChild) after dropping
// to its user, and reports through descriptors it is given. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bench/echo_service.h"

namespace quorvel::bench {

// Drops every privilege to uid (and the group of the same number).
[[nodiscard]] bool becomeUser(uid_t uid);

// What a victim measured, written whole to its report descriptor. The
// percentiles count, beside each call, the calls a slow one kept the caller
// from making (one per pause it outlasted).
struct VictimReport {
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  double p99Ms = 0;
  double maxMs = 0;
  bool lastSucceeded = false;
};

// One call as a fresh client would make it: connect and greet, look up the
// echo service by name, invoke it and check the echoed reply; every step
// bounded.
bool callEchoOnce(const std::string& socketPath, const std::string& name = kEchoServiceName);

// Calls every few milliseconds until stopFd becomes readable, then writes a
// VictimReport to reportFd. Returns an exit status.
int runVictim(const std::string& socketPath, uid_t uid, int readyFd, int stopFd, int reportFd);

enum class Attack {
  kHoardConnections,  // 1,100 connections, half of them never greeting
  kAmplification,     // 100 connections send tiny list requests, never read
  kHalfFrames,        // 400 connections each send 1 MiB less a byte of a frame
  kNameFilling,       // 100,000 registrations from one user
  kBlockedLogReader,  // garbage connections (1,500 or more); the log is a pipe nobody reads
  kStoppedDaemon,     // the daemon is stopped; its accept queue is filled
  kConnectClose1,     // one process connects and closes at once, in a tight loop
  kConnectClose4,     // the same from four processes
  kConnectGarbage,    // four processes connect, send junk and close
  kGreetAndGoodbye,   // four processes connect, greet (and say goodbye) and close
  kSilentHellos,      // 300 connections that never greet, reopened when dropped
  kSharedService,     // four connections send 1 MB calls to the echo service back to back
  kNameChurn,         // 16,384 names registered and dropped, again and again
  kReadingMonitors,   // 30 monitors (root) read every call; 1 MB calls to the echo service
};

// How many of the table's monitors the monitor attack attaches (root's:
// without an access policy only root may monitor).
inline constexpr int kReadingMonitorCount = 30;
// What --skip calls an attack, and its title in the table.
struct AttackNames {
  const char* option;
  const char* title;
};
AttackNames namesOf(Attack attack);

// What an attack counts of its own work (connections made, calls answered,
// names registered), for the table's note; empty when it counts nothing.
const char* unitOf(Attack attack);

// The attacker's body: as uid, runs the attack for about durationMs, writes
// the count of its work (a uint64_t, see unitOf) to countFd, then holds what
// it took until stopFd becomes readable.
int runAttacker(Attack attack, const std::string& socketPath, uid_t uid, int durationMs,
                int readyFd, int stopFd, int countFd);

// Registers `name` as uid over a fresh connection; true when it was accepted.
bool registerAs(const std::string& socketPath, uid_t uid, const std::string& name);

}  // namespace quorvel::bench
