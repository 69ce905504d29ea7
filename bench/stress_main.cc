// quorvel_stress: runs hostile peers against a private service manager, one
// attack at a time, while two well-behaved callers (root and another user)
// keep calling an echo service; prints per attack whether their calls kept
// succeeding, their p99 latency, and the daemon's memory before, at its peak
// and after. Exits 0 when every attack met its targets. Must run as root: the
// attackers and one caller are dropped to other users.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/stress_scenario.h"

namespace {

using quorvel::bench::Attack;
using quorvel::bench::AttackOutcome;

constexpr Attack kAllAttacks[] = {
    Attack::kHoardConnections, Attack::kAmplification,    Attack::kHalfFrames,
    Attack::kNameFilling,      Attack::kBlockedLogReader, Attack::kStoppedDaemon,
};

constexpr const char* kUsage =
    "Usage: quorvel_stress [--short] [--skip NAME]...\n"
    "Runs each attack against a private service manager and prints the table.\n"
    "  --short      short attacks, as CI runs them (p99 judged against 200 ms)\n"
    "  --skip NAME  leave out an attack: hoard, amplify, half-frames, names,\n"
    "               blocked-log, stopped\n";

void printRow(const AttackOutcome& outcome) {
  const auto calls = [](const quorvel::bench::VictimReport& report) {
    return std::to_string(report.succeeded) + "/" +
           std::to_string(report.succeeded + report.failed);
  };
  std::printf(
      "| %-19s | %-13s | %-13s | %5.1f / %5.1f | %6.0f | %5.1f | %5.1f | %5.1f | %-4s |%s%s\n",
      quorvel::bench::namesOf(outcome.attack).title, calls(outcome.root).c_str(),
      calls(outcome.otherUser).c_str(), outcome.root.p99Ms, outcome.otherUser.p99Ms,
      std::max(outcome.root.maxMs, outcome.otherUser.maxMs), outcome.idleMiB, outcome.peakMiB,
      outcome.afterMiB, outcome.passed ? "ok" : "FAIL", outcome.note.empty() ? "" : " ",
      outcome.note.c_str());
  std::fflush(stdout);
}

// Room for the attackers' connections: the hard limit, as root may set it.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::bench::StressTiming timing;
  std::vector<std::string> skipped;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) {
      timing = {300, 1500, 4000, 200};
    } else if (std::strcmp(argv[i], "--skip") == 0 && i + 1 < argc) {
      skipped.push_back(argv[++i]);
    } else {
      std::fputs(kUsage, std::strcmp(argv[i], "--help") == 0 ? stdout : stderr);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  if (::geteuid() != 0) {
    std::fputs("quorvel_stress: must run as root (attackers run as other users)\n", stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  std::puts(
      "| attack              | root calls ok | uid 65533 ok  | p99 ms root/other | max ms | idle  "
      "| peak  | after | verdict |");
  std::puts("|---|---|---|---|---|---|---|---|---|");
  bool allPassed = true;
  for (const Attack attack : kAllAttacks) {
    if (std::find(skipped.begin(), skipped.end(), quorvel::bench::namesOf(attack).option) !=
        skipped.end())
      continue;
    const AttackOutcome outcome = quorvel::bench::runAttackScenario(attack, timing);
    printRow(outcome);
    allPassed = allPassed && outcome.passed;
  }
  std::printf(
      "(memory in MiB; targets: every call succeeds, p99 < %.0f ms, peak < 64 MiB, after within"
      " 2 MiB of idle; a stopped daemon costs a call under 3 s)\n",
      timing.p99LimitMs);
  return allPassed ? 0 : 1;
}
