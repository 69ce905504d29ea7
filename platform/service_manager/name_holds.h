// NameHolds: what keeps names for their owners across a restart of the
// daemon. It keeps the name record (name_record.h) up to date with the names
// registered, rewriting it at most once per kRecordInterval however fast
// names come and go, and at a clean stop. At start it reads the record back
// and holds each name for the uid that held it (root may take it too) until
// the grace period ends, so that no other user can take a service's name
// while the service reconnects; a hold ends when its name is registered,
// and whatever is left is released when the grace period is over. Owned by
// the dispatcher; borrows the log, which must outlive it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "service_manager/daemon_defaults.h"
#include "service_manager/daemon_log.h"
#include "service_manager/name_record.h"
#include "service_manager/registry.h"

namespace quorvel::manager {

struct NameRecordSettings {
  std::string path;                                    // empty: no record, no holds
  std::chrono::milliseconds hold{kDefaultNameHoldMs};  // the grace period after a start
};

class NameHolds {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a change waits to be written; the first change after a
  // quiet spell is written at once.
  static constexpr std::chrono::milliseconds kRecordInterval{200};

  explicit NameHolds(DaemonLog& log) : log_(log) {}

  // Reads the record at settings.path (saying in the log what it found) and
  // holds its names until now + settings.hold.
  void start(const NameRecordSettings& settings, Clock::time_point now);

  // The uid a name is held for when `uid` may not register it now; nothing
  // when it may (no hold, the hold's own uid, root, or the hold is over).
  std::optional<uid_t> heldFor(const std::u16string& name, uid_t uid, Clock::time_point now) const;
  // How long the holds still last (zero once released).
  std::chrono::milliseconds remaining(Clock::time_point now) const;

  // The registered names changed; a registration of a held name ends its hold.
  void registered(const std::u16string& name);
  void unregistered() { dirty_ = true; }

  // When tick() has something to do.
  std::optional<Clock::time_point> nextDeadline() const;
  // Releases the holds once the grace period is over, and writes the record
  // when a change is due to be written.
  void tick(Clock::time_point now, const Registry& registry);
  // Writes the record now if anything changed since it was last written.
  void flush(const Registry& registry);

  size_t heldCount() const { return holds_.size(); }
  // About how much the record's writes since the last call allocated and
  // freed again: a write is a burst in proportion to the names, worth
  // giving back when many names come and go.
  size_t takeFreedBytes() { return std::exchange(freedBytes_, 0); }

 private:
  void write(const Registry& registry);

  DaemonLog& log_;
  std::string path_;
  std::map<std::u16string, uid_t> holds_;
  Clock::time_point holdsEnd_;
  bool dirty_ = false;
  Clock::time_point lastWrite_;  // the clock's epoch: long ago
  bool writeFailed_ = false;     // logged once until a write works again
  bool loggedFull_ = false;
  size_t freedBytes_ = 0;
};

}  // namespace quorvel::manager
