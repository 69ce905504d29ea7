/*
 * Throttles peer lines per user and kind: countedOnly() decides whether a line is written, and it
 * gives each new entry one check queued at the end of its second. flush() takes the due checks and
 * writes a summary and reschedules when lines were counted, looks again later when the user wrote
 * again, or else forgets the entry. nextFlush() tells the caller when the oldest check falls due.
 */
#include "service_manager/uid_log_throttle.h"

namespace quorvel::manager {
namespace {

struct KindWords {
  const char* verb;
  const char* noun;
  bool warning;
};

// Indexed by PeerLineKind; verb and noun build the summary sentence, and warning picks the log
// level for both full lines and summaries.
constexpr KindWords kWords[] = {
    {"registered", "names", false},
    {"took over", "names", false},
    {"unregistered", "names", false},
    {"had", "connections dropped", true},
};
static_assert(sizeof(kWords) / sizeof(kWords[0]) == static_cast<size_t>(PeerLineKind::kCount));

}  // namespace

bool UidLogThrottle::countedOnly(PeerLineKind kind, uid_t uid, Clock::time_point now) {
  const Key key = keyOf(kind, uid);
  // A newly inserted entry marks the first line of a burst, which is always written in full.
  const auto [found, inserted] = entries_.try_emplace(key);
  Entry& entry = found->second;
  // For example, a line at 0 ms is written and one at 500 ms is only counted; a line at 1000 ms
  // would be written again.
  if (!inserted && now - entry.lastWritten < kInterval) {
    ++entry.suppressed;
    return true;
  }
  if (inserted) {
    // Only a new entry gets a check, so each entry keeps exactly one; the deque stays in time
    // order as long as now never goes back.
    checks_.emplace_back(now + kInterval, key);
    holdsMemory_ = true;
  }
  entry.lastWritten = now;
  return false;
}

void UidLogThrottle::write(PeerLineKind kind, const std::string& text) {
  if (kWords[static_cast<size_t>(kind)].warning) {
    log_.warning(text);
  } else {
    log_.line(text);
  }
}

void UidLogThrottle::writeSummary(Key key, size_t suppressed) {
  // keyOf() keeps the kind in the low 8 bits and the uid above them.
  const auto kind = static_cast<PeerLineKind>(key & 0xff);
  const KindWords& words = kWords[static_cast<size_t>(kind)];
  write(kind, "uid " + std::to_string(key >> 8) + " " + words.verb + " " +
                  std::to_string(suppressed) + " more " + words.noun + " since the last such line");
}

void UidLogThrottle::flush(Clock::time_point now) {
  while (!checks_.empty() && checks_.front().first <= now) {
    const Key key = checks_.front().second;
    checks_.pop_front();
    const auto found = entries_.find(key);
    if (found == entries_.end()) continue;
    Entry& entry = found->second;
    // With four lines counted, this writes "... registered 4 more names ..." and starts a fresh
    // second for the entry.
    if (entry.suppressed > 0) {
      writeSummary(key, entry.suppressed);
      entry.suppressed = 0;
      entry.lastWritten = now;
      checks_.emplace_back(now + kInterval, key);
    } else if (now - entry.lastWritten < kInterval) {
      // Written again since this check was set: looked at again later, which
      // keeps the checks in time order.
      checks_.emplace_back(now + kInterval, key);
    } else {
      // No line was counted and none was written for a whole interval, so the entry is dropped and
      // the user's next line is written in full.
      entries_.erase(found);
    }
  }
  if (entries_.empty() && holdsMemory_) {
    // A burst of many users must not leave its buckets behind.
    std::unordered_map<Key, Entry>().swap(entries_);
    std::deque<std::pair<Clock::time_point, Key>>().swap(checks_);
    holdsMemory_ = false;
  }
}

std::optional<UidLogThrottle::Clock::time_point> UidLogThrottle::nextFlush() const {
  // The front check is the earliest one, because checks are appended in time order.
  if (checks_.empty()) return std::nullopt;
  return checks_.front().first;
}

}  // namespace quorvel::manager
