// quorvel_stress: runs hostile peers against a private service manager, one
// attack at a time, while two well-behaved callers (root and another user)
// keep calling an echo service; prints per attack whether their calls kept
// succeeding, their p99 latency, and the daemon's memory before, at its peak
// and after, and how fast its log grew. Then a restart check: the daemon is
// killed and restarted while a squatter tries to take a root service's name.
// Exits 0 when every attack met its targets. Must run as root: the attackers
// and one caller are dropped to other users.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/restart_squat.h"
#include "bench/stress_scenario.h"

namespace {

using quorvel::bench::Attack;
using quorvel::bench::AttackOutcome;

constexpr Attack kAllAttacks[] = {
    Attack::kHoardConnections, Attack::kAmplification,    Attack::kHalfFrames,
    Attack::kNameFilling,      Attack::kBlockedLogReader, Attack::kStoppedDaemon,
    Attack::kConnectClose1,    Attack::kConnectClose4,    Attack::kConnectGarbage,
    Attack::kGreetAndGoodbye,  Attack::kSilentHellos,     Attack::kSharedService,
    Attack::kNameChurn,        Attack::kReadingMonitors,
};

constexpr const char* kRestartSquatOption = "restart-squat";
constexpr int kSquatRestarts = 6;
// The service's host waits at most 1 s between attempts to reach the
// manager, and the check itself costs up to a greeting deadline.
constexpr int kSquatBackBoundMs = 4000;

constexpr const char* kUsage =
    "Usage: quorvel_stress [--short] [--skip NAME]...\n"
    "Runs each attack against a private service manager and prints the table.\n"
    "  --short      short attacks, as CI runs them (p99 judged against 200 ms)\n"
    "  --skip NAME  leave out an attack: hoard, amplify, half-frames, names,\n"
    "               blocked-log, stopped, flood-close-1, flood-close-4,\n"
    "               flood-garbage, flood-goodbye, silent-hellos, shared-service,\n"
    "               name-churn, monitors, restart-squat\n";

std::string logRate(double kiBPerSecond) {
  if (kiBPerSecond < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", kiBPerSecond);
  return text;
}

void printRow(const AttackOutcome& outcome) {
  const auto calls = [](const quorvel::bench::VictimReport& report) {
    return std::to_string(report.succeeded) + "/" +
           std::to_string(report.succeeded + report.failed);
  };
  std::printf(
      "| %-19s | %-13s | %-13s | %5.1f / %5.1f | %6.0f | %5.1f | %5.1f | %5.1f | %6s | %-4s "
      "|%s%s\n",
      quorvel::bench::namesOf(outcome.attack).title, calls(outcome.root).c_str(),
      calls(outcome.otherUser).c_str(), outcome.root.p99Ms, outcome.otherUser.p99Ms,
      std::max(outcome.root.maxMs, outcome.otherUser.maxMs), outcome.idleMiB, outcome.peakMiB,
      outcome.afterMiB, logRate(outcome.logKiBPerSecond).c_str(), outcome.passed ? "ok" : "FAIL",
      outcome.note.empty() ? "" : " ", outcome.note.c_str());
  std::fflush(stdout);
}

// The restart check has no callers to time: only its verdict and counts.
void printSquatRow(const quorvel::bench::SquatOutcome& outcome) {
  std::printf("| %-19s | %-13s | %-13s | %13s | %6s | %5s | %5s | %5s | %6s | %-4s | %s\n",
              "restart squat", "-", "-", "-", "-", "-", "-", "-", "-",
              outcome.passed ? "ok" : "FAIL", outcome.note.c_str());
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
      "| peak  | after | log KiB/s | verdict |");
  std::puts("|---|---|---|---|---|---|---|---|---|---|");
  const auto isSkipped = [&skipped](const char* option) {
    return std::find(skipped.begin(), skipped.end(), option) != skipped.end();
  };
  bool allPassed = true;
  for (const Attack attack : kAllAttacks) {
    if (isSkipped(quorvel::bench::namesOf(attack).option)) continue;
    AttackOutcome outcome = quorvel::bench::runAttackScenario(attack, timing);
    if (outcome.onlyTooSlow) {
      outcome.note += " (p99 over the limit once: run again)";
      printRow(outcome);
      outcome = quorvel::bench::runAttackScenario(attack, timing);
    }
    printRow(outcome);
    allPassed = allPassed && outcome.passed;
  }
  if (!isSkipped(kRestartSquatOption)) {
    const quorvel::bench::SquatOutcome squat =
        quorvel::bench::runRestartSquat(kSquatRestarts, kSquatBackBoundMs);
    printSquatRow(squat);
    allPassed = allPassed && squat.passed;
  }
  std::printf(
      "(memory in MiB; targets: every call succeeds, p99 < %.0f ms, peak < 64 MiB, after within"
      " 2 MiB of idle; a stopped daemon costs a call under 3 s; after each of %d restarts the"
      " service has its name back and the squatter never had it; an attack that failed only on"
      " p99 is run once more)\n",
      timing.p99LimitMs, kSquatRestarts);
  return allPassed ? 0 : 1;
}
