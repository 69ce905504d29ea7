#include "bench/stress_scenario.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "bench/echo_service.h"
#include "bench/forked_child.h"
#include "bench/name_filler.h"
#include "bench/posix_io.h"
#include "bench/reading_monitors.h"
#include "bench/resident_memory.h"
#include "tests/support/process_harness.h"

namespace quorvel::bench {
namespace {

using tolvane::testing::PrivateServiceManager;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uid_t kAttackerUid = 65534;
constexpr uid_t kOtherUid = 65533;
constexpr double kPeakLimitMiB = 64;
constexpr double kReturnLimitMiB = 2;
// A stopped daemon must cost a client no more than the greeting deadline
// (2 s) and some slack; the stop lasts longer than that, so a client that
// waits for the daemon instead shows up.
constexpr double kStoppedCallLimitMs = 3000;
constexpr int kMinimumStopMs = 4500;
// Long enough for the garbage connections to log more than a pipe holds.
constexpr int kMinimumGarbageMs = 5000;
constexpr int kSampleMs = 50;

// Where the daemon logs: a file, or a FIFO held open for reading and never
// read, so that the daemon's log output fills it and then finds no room.
// Removed on destruction.
class DaemonLogTarget {
 public:
  ~DaemonLogTarget() {
    readEnd_.reset();
    if (directory_.empty()) return;
    ::unlink(path().c_str());
    ::rmdir(directory_.c_str());
  }
  bool open(bool blockedFifo) {
    char pattern[] = "/tmp/quorvel-stress-log-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    directory_ = pattern;
    if (!blockedFifo) return true;
    if (::mkfifo(path().c_str(), 0600) != 0) return false;
    readEnd_ = UniqueFd(::open(path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return readEnd_.valid();
  }
  std::string path() const { return directory_ + "/manager.log"; }

 private:
  std::string directory_;
  UniqueFd readEnd_;
};

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd = UniqueFd(ends[0]);
    writeEnd = UniqueFd(ends[1]);
    return true;
  }
};

// The size of a log file, or -1 for no regular file.
double fileBytes(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<double>(status.st_size);
}

void addNote(AttackOutcome* outcome, const std::string& text) {
  outcome->note += outcome->note.empty() ? "" : "; ";
  outcome->note += text;
}

// The count the attacker wrote before it ended (see unitOf) in the note.
void noteAttackerCount(Attack attack, int countFd, AttackOutcome* outcome) {
  uint64_t count = 0;
  if (*unitOf(attack) == '\0' || !waitReadable(countFd, milliseconds(1000)) ||
      !readExactly(countFd, &count, sizeof(count))) {
    return;
  }
  addNote(outcome, std::to_string(count) + " " + unitOf(attack));
}

double residentMiB(pid_t pid) { return static_cast<double>(residentKiB(pid)) / 1024.0; }

// A well-behaved caller in a child process of its own.
class Victim {
 public:
  Victim(const std::string& socketPath, uid_t uid, int stopFd) {
    if (!report_.open()) return;
    const int reportFd = report_.writeEnd.get();
    child_ = std::make_unique<ForkedChild>([&socketPath, uid, stopFd, reportFd](int readyFd) {
      return runVictim(socketPath, uid, readyFd, stopFd, reportFd);
    });
    report_.writeEnd.reset();
  }
  bool ready() const { return child_ != nullptr && child_->ready(); }
  // After the stop byte was written: the victim's report, within a bound.
  bool collect(VictimReport* report) {
    return ready() && waitReadable(report_.readEnd.get(), milliseconds(15000)) &&
           readExactly(report_.readEnd.get(), report, sizeof(*report));
  }

 private:
  Pipe report_;
  std::unique_ptr<ForkedChild> child_;
};

void signalStop(const Pipe& stop) {
  const char byte = 1;
  (void)writeAll(stop.writeEnd.get(), &byte, 1);
}

// Samples the daemon's memory for durationMs; returns the peak.
double peakDuring(pid_t daemon, int durationMs) {
  double peak = residentMiB(daemon);
  const Clock::time_point end = Clock::now() + milliseconds(durationMs);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(kSampleMs));
    peak = std::max(peak, residentMiB(daemon));
  }
  return peak;
}

// Waits (bounded) for the daemon's memory to come back near idle.
double settledMiB(pid_t daemon, double idleMiB, int boundMs) {
  double now = residentMiB(daemon);
  for (int waited = 0; waited < boundMs && now - idleMiB > kReturnLimitMiB / 2; waited += 100) {
    std::this_thread::sleep_for(milliseconds(100));
    now = residentMiB(daemon);
  }
  return now;
}

bool victimsHeld(const AttackOutcome& outcome, double p99LimitMs) {
  if (outcome.attack == Attack::kStoppedDaemon) {
    return outcome.root.maxMs < kStoppedCallLimitMs &&
           outcome.otherUser.maxMs < kStoppedCallLimitMs && outcome.root.lastSucceeded &&
           outcome.otherUser.lastSucceeded;
  }
  return outcome.root.failed == 0 && outcome.otherUser.failed == 0 && outcome.root.succeeded > 0 &&
         outcome.otherUser.succeeded > 0 && outcome.root.p99Ms < p99LimitMs &&
         outcome.otherUser.p99Ms < p99LimitMs;
}

void judge(AttackOutcome* outcome, double p99LimitMs) {
  const bool memoryHeld =
      outcome->peakMiB < kPeakLimitMiB && outcome->afterMiB - outcome->idleMiB <= kReturnLimitMiB;
  outcome->passed =
      outcome->ran && victimsHeld(*outcome, p99LimitMs) && memoryHeld && outcome->extraCheck;
  outcome->onlyTooSlow = !outcome->passed && outcome->ran && memoryHeld && outcome->extraCheck &&
                         outcome->attack != Attack::kStoppedDaemon &&
                         victimsHeld(*outcome, std::numeric_limits<double>::infinity());
}

// Root's monitors for the monitor attack, attached before the attacker
// starts; null for the other attacks, or when one was refused (see note).
std::unique_ptr<ForkedChild> startMonitors(Attack attack, const PrivateServiceManager& manager,
                                           int stopFd, AttackOutcome* outcome) {
  if (attack != Attack::kReadingMonitors) return nullptr;
  auto monitors = std::make_unique<ForkedChild>([&](int readyFd) {
    return runReadingMonitors(manager.socketPath(), kReadingMonitorCount, readyFd, stopFd);
  });
  if (!monitors->ready()) {
    outcome->ran = false;
    addNote(outcome, "the monitors were not all attached");
  }
  return monitors;
}

// The part with the attacker alive: its hostile peers, the memory peak, and
// the checks made while it still holds what it took.
void underAttack(Attack attack, const PrivateServiceManager& manager, const std::string& logPath,
                 const StressTiming& timing, AttackOutcome* outcome) {
  Pipe stop;
  Pipe counts;
  if (!stop.open() || !counts.open()) {
    outcome->ran = false;
    return;
  }
  const bool stopDaemon = attack == Attack::kStoppedDaemon;
  const int stopFd = stop.readEnd.get();
  const int countFd = counts.writeEnd.get();
  std::unique_ptr<ForkedChild> monitors = startMonitors(attack, manager, stopFd, outcome);
  if (stopDaemon) ::kill(manager.pid(), SIGSTOP);
  const int attackMs = stopDaemon ? std::max(timing.attackMs, kMinimumStopMs)
                       : attack == Attack::kBlockedLogReader
                           ? std::max(timing.attackMs, kMinimumGarbageMs)
                           : timing.attackMs;
  const double logBefore = fileBytes(logPath);
  auto attacker = std::make_unique<ForkedChild>([&](int readyFd) {
    return runAttacker(attack, manager.socketPath(), kAttackerUid, attackMs, readyFd, stopFd,
                       countFd);
  });
  counts.writeEnd.reset();
  outcome->peakMiB = peakDuring(manager.pid(), attackMs);
  const double logAfter = fileBytes(logPath);
  if (logBefore >= 0 && logAfter >= 0) {
    outcome->logKiBPerSecond = (logAfter - logBefore) / 1024.0 / (attackMs / 1000.0);
  }
  if (stopDaemon) ::kill(manager.pid(), SIGCONT);
  if (attack == Attack::kNameFilling) {
    outcome->extraCheck = registerAs(manager.socketPath(), 0, "stress.root.after") &&
                          registerAs(manager.socketPath(), kOtherUid, "stress.other.after");
    if (!outcome->extraCheck) addNote(outcome, "a name of root or another user was refused");
  }
  signalStop(stop);
  noteAttackerCount(attack, counts.readEnd.get(), outcome);
  attacker.reset();  // waits, then ends it if it did not stop
  monitors.reset();
}

}  // namespace

AttackOutcome runAttackScenario(Attack attack, const StressTiming& timing) {
  AttackOutcome outcome;
  outcome.attack = attack;
  // For the blocked-reader attack the daemon logs into a FIFO nobody reads.
  const bool blockedLog = attack == Attack::kBlockedLogReader;
  DaemonLogTarget log;
  if (!log.open(blockedLog)) {
    outcome.note = "cannot make the daemon's log";
    return outcome;
  }
  PrivateServiceManager manager({"--log-file", log.path()});
  if (!manager.started()) {
    outcome.note = "the service manager did not start";
    return outcome;
  }
  ForkedChild echo(
      [&manager](int readyFd) { return runEchoService(manager.socketPath(), readyFd); });
  NameFiller filler;  // long list replies for the amplification attack
  if (!echo.ready() || (attack == Attack::kAmplification &&
                        filler.registerNames(manager.socketPath(), 3000) != kOk)) {
    outcome.note = "the echo service or the names did not register";
    return outcome;
  }
  Pipe stopVictims;
  if (!stopVictims.open()) return outcome;
  Victim root(manager.socketPath(), 0, stopVictims.readEnd.get());
  Victim other(manager.socketPath(), kOtherUid, stopVictims.readEnd.get());
  if (!root.ready() || !other.ready()) {
    outcome.note = "the well-behaved callers did not start";
    return outcome;
  }
  std::this_thread::sleep_for(milliseconds(timing.warmUpMs));
  outcome.idleMiB = residentMiB(manager.pid());
  outcome.ran = true;  // unless something below could not be set up
  underAttack(attack, manager, log.path(), timing, &outcome);
  outcome.afterMiB = settledMiB(manager.pid(), outcome.idleMiB, timing.recoveryMs);
  signalStop(stopVictims);
  const bool reported = root.collect(&outcome.root) && other.collect(&outcome.otherUser);
  if (!reported) addNote(&outcome, "a caller never reported: stuck in a call");
  outcome.ran = outcome.ran && reported;
  if (blockedLog) {
    ::kill(manager.pid(), SIGTERM);
    if (!waitForExit(manager.pid(), milliseconds(3000))) {
      outcome.extraCheck = false;
      addNote(&outcome, "the daemon ignored SIGTERM");
    }
  }
  judge(&outcome, timing.p99LimitMs);
  return outcome;
}

}  // namespace quorvel::bench
