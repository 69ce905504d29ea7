// UidLogThrottle: per-user throttling of the lines a peer causes once per
// name or per connection (a name registered or given up, a connection
// dropped). Each user but root gets at most one such line a second per kind, the first
// of a burst in full; the rest are counted and summarised once the second is
// over ("uid 65534 registered 16383 more names since the last such line"), so
// churning names or connections costs a few lines a second, never the disk.
// Memory is one entry per user and kind seen in the last second. Borrows the
// log, which must outlive it; not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service_manager/daemon_log.h"

namespace quorvel::manager {

enum class PeerLineKind : uint8_t {
  kRegistered,
  kReplaced,  // a name registered in place of another connection's
  kUnregistered,
  kDropped,
  kCount,  // not a kind: the number of kinds
};

class UidLogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  explicit UidLogThrottle(DaemonLog& log) : log_(log) {}

  // Writes the line that makeText() builds, unless the user already had one
  // of this kind within kInterval: then it is only counted, and the text is
  // never built. Under -v every line is written.
  template <typename MakeText>
  void line(PeerLineKind kind, uid_t uid, Clock::time_point now, MakeText&& makeText) {
    // Root's lines are all kept: its services are the ones an administrator
    // audits, and root could fill the disk anyway.
    if (uid != 0 && !log_.verbose() && countedOnly(kind, uid, now)) return;
    write(kind, makeText());
  }

  // Writes the summaries of the bursts whose second is over and forgets
  // users who have gone quiet.
  void flush(Clock::time_point now);
  // When flush() next has something to do.
  std::optional<Clock::time_point> nextFlush() const;

  size_t trackedForTest() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point lastWritten;
    size_t suppressed = 0;
  };
  using Key = uint64_t;
  static Key keyOf(PeerLineKind kind, uid_t uid) {
    return (static_cast<uint64_t>(uid) << 8) | static_cast<uint64_t>(kind);
  }

  // True when the line is to be counted instead of written; records a write.
  bool countedOnly(PeerLineKind kind, uid_t uid, Clock::time_point now);
  void write(PeerLineKind kind, const std::string& text);
  void writeSummary(Key key, size_t suppressed);

  DaemonLog& log_;
  std::unordered_map<Key, Entry> entries_;
  // Every entry has one check here, at the end of its current second.
  std::deque<std::pair<Clock::time_point, Key>> checks_;
  // Something was tracked since the tables were last given back: an empty
  // std::deque still holds blocks, and freeing them every pass costs more
  // than the pass.
  bool holdsMemory_ = false;
};

}  // namespace quorvel::manager
