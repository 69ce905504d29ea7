// One attack of the stress program, start to end: a fresh service manager
// with its default limits, an echo service, two well-behaved callers (root
// and another user) that keep calling it, then the hostile peers of the
// attack as an unprivileged user (and, for the monitor attack, root's
// monitors); the daemon's memory is sampled throughout.
// Run as root, before any thread is started. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "bench/stress_peers.h"

namespace quorvel::bench {

struct StressTiming {
  int warmUpMs = 500;
  int attackMs = 5000;
  int recoveryMs = 4000;  // the longest wait for memory to come back
  // The victims' p99 must stay under this. The full run judges the real
  // target; CI's short run on a shared machine uses a looser bound that still
  // catches a daemon that blocks (seconds), not scheduling noise.
  double p99LimitMs = 50;
};

struct AttackOutcome {
  Attack attack = Attack::kHoardConnections;
  bool ran = false;  // false: the scenario could not be set up (see note)
  VictimReport root;
  VictimReport otherUser;
  double idleMiB = 0;
  double peakMiB = 0;
  double afterMiB = 0;
  // How fast the daemon's log grew during the attack; negative when the log
  // is no file.
  double logKiBPerSecond = -1;
  bool extraCheck = true;  // what the attack adds: names still free, SIGTERM obeyed
  std::string note;
  bool passed = false;
  // Failed only because a victim's p99 was over the limit: every call was
  // answered and memory came back. Worth one more run, since one stall of a
  // shared machine can do that; a slow daemon fails again.
  bool onlyTooSlow = false;
};

AttackOutcome runAttackScenario(Attack attack, const StressTiming& timing);

}  // namespace quorvel::bench
