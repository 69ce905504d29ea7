/*
 * Reserves names for the users that held them before a restart, for a grace period, and keeps a
 * record file of owned and held names. start loads the record, heldFor answers registrations and
 * registered ends a hold and marks the record dirty. tick releases expired holds and rewrites the
 * record at most once per kRecordInterval, nextDeadline tells the loop when tick is next needed,
 * and flush writes any pending change at once.
 */
#include "service_manager/name_holds.h"

#include <utility>
#include <vector>

namespace quorvel::manager {
namespace {

// A release names a few of the names it frees; the rest are counted.
constexpr size_t kNamesPerReleaseLine = 4;

std::string milliseconds(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

void NameHolds::start(const NameRecordSettings& settings, Clock::time_point now) {
  path_ = settings.path;
  // An empty path turns the record off: nothing is read, and tick, flush and nextDeadline never
  // write.
  if (path_.empty()) return;
  std::vector<RecordedName> names;
  std::string error;
  switch (readNameRecordFile(path_, &names, &error)) {
    case RecordRead::kAbsent:
      return;
    case RecordRead::kIgnored:
      log_.warning("ignoring the name record " + path_ + ": " + error);
      dirty_ = true;  // replaced by a sound one at once
      return;
    case RecordRead::kRead:
      break;
  }
  // emplace keeps the first uid for a name listed twice.
  for (RecordedName& entry : names) holds_.emplace(std::move(entry.name), entry.uid);
  holdsEnd_ = now + settings.hold;
  if (!holds_.empty()) {
    log_.line("holding " + std::to_string(holds_.size()) +
              " names for the users that held them before the restart, for " +
              milliseconds(settings.hold) + " (name record " + path_ + ")");
  }
}

std::optional<uid_t> NameHolds::heldFor(const std::u16string& name, uid_t uid,
                                        Clock::time_point now) const {
  // Root is never held off, and a name is not held against the uid it is reserved for; otherwise
  // the holder's uid is returned.
  if (holds_.empty() || now >= holdsEnd_ || uid == 0) return std::nullopt;
  const auto found = holds_.find(name);
  if (found == holds_.end() || found->second == uid) return std::nullopt;
  return found->second;
}

std::chrono::milliseconds NameHolds::remaining(Clock::time_point now) const {
  if (holds_.empty() || now >= holdsEnd_) return std::chrono::milliseconds(0);
  // Rounding up keeps a hold with 0.4 ms left from reading as 0 ms while it still applies.
  return std::chrono::ceil<std::chrono::milliseconds>(holdsEnd_ - now);
}

void NameHolds::registered(const std::u16string& name) {
  dirty_ = true;
  if (!holds_.empty()) holds_.erase(name);
}

std::optional<NameHolds::Clock::time_point> NameHolds::nextDeadline() const {
  std::optional<Clock::time_point> next;
  if (!holds_.empty()) next = holdsEnd_;
  if (dirty_ && !path_.empty()) {
    // lastWrite_ starts at the clock's epoch, so the first write after start is due at once.
    const Clock::time_point due = lastWrite_ + kRecordInterval;
    if (!next || due < *next) next = due;
  }
  return next;
}

void NameHolds::tick(Clock::time_point now, const Registry& registry) {
  if (!holds_.empty() && now >= holdsEnd_) {
    std::string some;
    size_t named = 0;
    for (const auto& [name, uid] : holds_) {
      // named++ reaches 4 on the fifth name, so at most four are quoted. Six holds give four names
      // and "and 2 more".
      if (named++ == kNamesPerReleaseLine) break;
      some += " " + quoteName(name);
    }
    const size_t others = holds_.size() - std::min(holds_.size(), kNamesPerReleaseLine);
    log_.line("released the hold on " + std::to_string(holds_.size()) +
              " name(s) not registered again in time:" + some +
              (others != 0 ? " and " + std::to_string(others) + " more" : std::string()));
    holds_.clear();
    dirty_ = true;
  }
  if (dirty_ && !path_.empty() && now >= lastWrite_ + kRecordInterval) {
    lastWrite_ = now;
    write(registry);
  }
}

void NameHolds::flush(const Registry& registry) {
  if (dirty_ && !path_.empty()) write(registry);
}

void NameHolds::write(const Registry& registry) {
  // Cleared before the write, so a failed write is tried again only after another change or a
  // flush.
  dirty_ = false;
  // Held names stay recorded: a second restart within the grace period
  // must not free them.
  std::vector<std::pair<uid_t, std::u16string_view>> names;
  names.reserve(registry.nameCount() + holds_.size());
  registry.visitOwners([&](std::u16string_view name, uid_t uid) { names.emplace_back(uid, name); });
  // Holds are appended after the registry's owners, so both kinds of name are kept in the record.
  for (const auto& [name, uid] : holds_) names.emplace_back(uid, name);
  size_t leftOut = 0;
  const std::string text = formatNameRecord(names, kMaxNameRecordBytes, &leftOut);
  // The views, a sorted copy of them and the text, grown by doubling.
  freedBytes_ += 2 * names.capacity() * sizeof(names[0]) + 2 * text.size();
  std::string error;
  if (!writeNameRecordFile(path_, text, &error)) {
    // The failure is logged once until a write succeeds again.
    if (!writeFailed_) log_.warning("cannot keep the name record: " + error);
    writeFailed_ = true;
    return;
  }
  if (writeFailed_) log_.line("the name record " + path_ + " is written again");
  writeFailed_ = false;
  // Said once: a churning user would otherwise make it a line per write.
  if (leftOut != 0 && !loggedFull_) {
    log_.warning("the name record " + path_ + " is full: " + std::to_string(leftOut) +
                 " names left out");
    loggedFull_ = true;
  }
}

}  // namespace quorvel::manager
