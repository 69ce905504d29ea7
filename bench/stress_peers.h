// The processes of the stress program: a well-behaved client that keeps
// calling the echo service and measures each call, and the hostile peers of
// each attack. Each body runs in a forked child (ForkedChild) after dropping
// to its user, and reports through descriptors it is given. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quorvel::bench {

// Drops every privilege to uid (and the group of the same number).
[[nodiscard]] bool becomeUser(uid_t uid);

// What a victim measured, written whole to its report descriptor.
struct VictimReport {
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  double p99Ms = 0;
  double maxMs = 0;
  bool lastSucceeded = false;
};

// One call as a fresh client would make it: connect and greet, look up the
// echo service, invoke it and check the echoed reply; every step bounded.
bool callEchoOnce(const std::string& socketPath);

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
};

// What --skip calls an attack, and its title in the table.
struct AttackNames {
  const char* option;
  const char* title;
};
AttackNames namesOf(Attack attack);

// The attacker's body: as uid, runs the attack for about durationMs, then
// holds what it took until stopFd becomes readable.
int runAttacker(Attack attack, const std::string& socketPath, uid_t uid, int durationMs,
                int readyFd, int stopFd);

// Registers `name` as uid over a fresh connection; true when it was accepted.
bool registerAs(const std::string& socketPath, uid_t uid, const std::string& name);

}  // namespace quorvel::bench
