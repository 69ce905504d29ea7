// DeadlineQueue: one deadline per connection, ordered by time, so the event
// loop can sleep in epoll_wait until the earliest one and find every due
// connection without looking at the others (no timer descriptor per peer).
// Owned by the dispatcher; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace quorvel::manager {

class DeadlineQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = uint64_t;

  // Replaces the key's deadline (at most one per key); `previous` is the one
  // it had, as the caller remembers it.
  void schedule(Key key, std::optional<Clock::time_point> previous, Clock::time_point at);
  void cancel(Key key, Clock::time_point at) { entries_.erase({at, key}); }

  std::optional<Clock::time_point> next() const;
  // Removes and returns the earliest key due at `now`, if any.
  std::optional<Key> takeDue(Clock::time_point now);
  size_t size() const { return entries_.size(); }

 private:
  std::set<std::pair<Clock::time_point, Key>> entries_;
};

}  // namespace quorvel::manager
