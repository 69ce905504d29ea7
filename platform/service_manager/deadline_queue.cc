/*
 * Keeps (time, key) pairs in an ordered set, so the earliest deadline is always at begin().
 * Callers pass a key's previous time, which locates its old pair without a per-key index.
 */
#include "service_manager/deadline_queue.h"

namespace quorvel::manager {

void DeadlineQueue::schedule(Key key, std::optional<Clock::time_point> previous,
                             Clock::time_point at) {
  // previous must equal the stored time exactly, or erase finds nothing to remove.
  if (previous) entries_.erase({*previous, key});
  entries_.emplace(at, key);
}

std::optional<DeadlineQueue::Clock::time_point> DeadlineQueue::next() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first;
}

std::optional<DeadlineQueue::Key> DeadlineQueue::takeDue(Clock::time_point now) {
  if (entries_.empty() || entries_.begin()->first > now) return std::nullopt;
  const Key key = entries_.begin()->second;
  entries_.erase(entries_.begin());
  return key;
}

}  // namespace quorvel::manager
