/*
 * Tracks objects by handle and each greeted connection's references, death links and owned
 * records. A record is made on a first name or a first write from its owner. It lasts while it has
 * a name or a holder; once the last name and last holder are gone, or its owner drops it or
 * closes, forget() removes it. forget() then queues death notices for linked holders, and an
 * unreferenced notice for an owner that greeted with the objects version and wrote the object.
 * Reference and link counts are also kept per user, so quotas can be checked.
 */
#include "service_manager/object_table.h"

#include <algorithm>
#include <unordered_set>

#include "wire/object_frames.h"
#include "wire/wire_format.h"

namespace quorvel::manager {

// operator[] makes the entry on first greeting; greeting again only rewrites uid and version, and
// what the connection holds or owns is kept.
void ObjectTable::connectionGreeted(ConnectionId connection, uid_t uid, uint32_t version) {
  Participant& entry = participants_[connection];
  entry.uid = uid;
  entry.version = version;
}

ObjectTable::Participant* ObjectTable::participant(ConnectionId connection) {
  const auto found = participants_.find(connection);
  return found == participants_.end() ? nullptr : &found->second;
}

const ObjectTable::Participant* ObjectTable::participant(ConnectionId connection) const {
  const auto found = participants_.find(connection);
  return found == participants_.end() ? nullptr : &found->second;
}

// Unknown connections read as version 0, which keeps them below kObjectsVersion in forget().
uint32_t ObjectTable::versionOf(ConnectionId connection) const {
  const Participant* entry = participant(connection);
  return entry == nullptr ? 0 : entry->version;
}

std::optional<uid_t> ObjectTable::uidOf(ConnectionId connection) const {
  const Participant* entry = participant(connection);
  if (entry == nullptr) return std::nullopt;
  return entry->uid;
}

const ObjectRecord* ObjectTable::find(uint64_t handle) const { return objects_.find(handle); }

// Handles start at 1, so 0 is never a real handle and serves as "no record".
uint64_t ObjectTable::handleOf(const ObjectAddress& address) const {
  const Participant* owner = participant(address.owner);
  if (owner == nullptr) return 0;
  const uint64_t* handle = owner->owned.find(address.objectId);
  return handle == nullptr ? 0 : *handle;
}

bool ObjectTable::holdsReference(ConnectionId connection, uint64_t handle) const {
  const Participant* holder = participant(connection);
  if (holder == nullptr) return false;
  const Held* held = holder->held.find(handle);
  return held != nullptr && held->count != 0;
}

bool ObjectTable::involves(ConnectionId connection) const {
  const Participant* entry = participant(connection);
  return entry != nullptr && (!entry->held.empty() || !entry->owned.empty());
}

// A named object is usable by any connection; otherwise only by its owner or a connection with a
// nonzero count.
bool ObjectTable::mayUse(ConnectionId connection, uint64_t handle) const {
  const ObjectRecord* record = find(handle);
  return record != nullptr &&
         (record->names != 0 || record->owner == connection || holdsReference(connection, handle));
}

uint64_t ObjectTable::recordFor(const ObjectAddress& address) {
  // An owner always has an entry: only greeted connections register or write.
  Participant& owner = participants_[address.owner];
  bool added = false;
  // The added flag tells a fresh (owner, id) pair from a known one, so a known object keeps its
  // handle.
  uint64_t& handle = owner.owned.findOrAdd(address.objectId, &added);
  if (added) {
    // nextHandle_ only grows, so a forgotten handle is never handed out again.
    handle = nextHandle_++;
    objects_.findOrAdd(handle) = ObjectRecord{address.owner, address.objectId, 0, 0, 0};
  }
  return handle;
}

uint64_t ObjectTable::nameAdded(const ObjectAddress& address) {
  const uint64_t handle = recordFor(address);
  ++objects_.find(handle)->names;
  return handle;
}

void ObjectTable::namesGone(uint64_t handle) {
  ObjectRecord* record = objects_.find(handle);
  if (record == nullptr) return;
  // All names go at once: the count is cleared rather than decremented.
  record->names = 0;
  if (record->holders == 0) forget(handle, wire::kObjectDropped, false);
}

uint64_t ObjectTable::noteWrite(const ObjectAddress& address) {
  const uint64_t handle = recordFor(address);
  ObjectRecord& record = *objects_.find(handle);
  // Only the first write queues the handle, so settle() sees each record at most once per write
  // run.
  if (record.writesSeen == 0) unsettled_.push_back(handle);
  // Saturates rather than wraps: the owner's count can only go down by it.
  if (record.writesSeen != UINT32_MAX) ++record.writesSeen;
  return handle;
}

void ObjectTable::settle() {
  // The queue is swapped out empty before the loop. The check is repeated here because a reference
  // or a name may have arrived since the write.
  for (const uint64_t handle : std::exchange(unsettled_, {})) {
    const ObjectRecord* record = find(handle);
    if (record != nullptr && record->names == 0 && record->holders == 0) {
      forget(handle, wire::kObjectDropped, false);
    }
  }
}

bool ObjectTable::referencesFit(ConnectionId connection, size_t fresh) const {
  const Participant* holder = participant(connection);
  // Zero new entries, an unknown connection and root always fit. With a limit of 3 and 3 held by
  // the user, fresh = 1 gives 4 > 3 and is refused.
  if (fresh == 0 || holder == nullptr || holder->uid == 0) return true;
  return referencesOfUid(holder->uid) + fresh <= limits_.referencesPerUid;
}

void ObjectTable::addReference(ConnectionId holder, uint64_t handle) {
  Participant* entry = participant(holder);
  ObjectRecord* record = objects_.find(handle);
  if (entry == nullptr || record == nullptr) return;
  Held& held = entry->held.findOrAdd(handle);
  // Only the entry's first count adds a holder and a quota unit, so the quota counts (connection,
  // handle) entries, not deliveries.
  if (held.count == 0) {
    ++record->holders;
    countReference(entry->uid, 1);
  }
  if (held.count != UINT32_MAX) ++held.count;
}

void ObjectTable::release(ConnectionId holder, uint64_t handle, uint32_t count) {
  Participant* entry = participant(holder);
  if (entry == nullptr || count == 0) return;
  Held* held = entry->held.find(handle);
  if (held == nullptr || held->count == 0) return;
  // The count is clamped at zero: releasing 1000 of 2 leaves 0.
  held->count -= std::min(count, held->count);
  if (held->count != 0) return;
  // A link on the entry keeps it in place through eraseIfEmpty, but it does not keep the object:
  // holders drop below one here regardless.
  countReference(entry->uid, -1);
  eraseIfEmpty(*entry, handle);
  ObjectRecord* record = objects_.find(handle);
  if (record == nullptr) return;
  if (--record->holders == 0 && record->names == 0) forget(handle, wire::kObjectDropped, false);
}

StatusCode ObjectTable::link(ConnectionId holder, uint64_t handle) {
  Participant* entry = participant(holder);
  // Linking needs the same right as calling, so a gone or foreign handle yields kDeadObject.
  if (entry == nullptr || !mayUse(holder, handle)) return kDeadObject;
  // A repeat link returns kOk without touching the quota, so one link is counted per entry.
  if (const Held* held = entry->held.find(handle); held != nullptr && held->linked) return kOk;
  if (entry->uid != 0 && linksOfUid(entry->uid) >= limits_.deathLinksPerUid) return kLimitReached;
  // A link alone may make an entry with count 0, which does not count as a holder or toward the
  // reference quota.
  entry->held.findOrAdd(handle).linked = true;
  links_.emplace(handle, holder);
  countLink(entry->uid, 1);
  return kOk;
}

void ObjectTable::unlink(ConnectionId holder, uint64_t handle) {
  Participant* entry = participant(holder);
  if (entry == nullptr) return;
  Held* held = entry->held.find(handle);
  if (held == nullptr || !held->linked) return;
  held->linked = false;
  links_.erase({handle, holder});
  countLink(entry->uid, -1);
  eraseIfEmpty(*entry, handle);
}

void ObjectTable::drop(ConnectionId owner, uint64_t objectId) {
  const uint64_t handle = handleOf({owner, objectId});
  const ObjectRecord* record = find(handle);
  // Names outrank the owner's drop; namesGone later ends the record.
  if (record == nullptr || record->names != 0) return;  // its names keep it
  // Held is read before forget erases the record, because forget clears links only and holders'
  // reference entries must be removed after it.
  const bool held = record->holders != 0;
  forget(handle, wire::kObjectDropped, false);
  if (held) dropHolderEntries({handle});
}

void ObjectTable::connectionClosed(ConnectionId connection) {
  Participant* closing = participant(connection);
  if (closing == nullptr) return;
  // Its references first: releasing may forget objects of other owners.
  for (const uint64_t handle : closing->held.keys()) {
    unlink(connection, handle);
    release(connection, handle, UINT32_MAX);
  }
  std::vector<uint64_t> owned;
  std::vector<uint64_t> stillHeld;
  // Handles are collected first because forget erases from owned; stillHeld is read before forget
  // removes the records it checks.
  participant(connection)->owned.forEach([&](uint64_t, uint64_t handle) {
    owned.push_back(handle);
    const ObjectRecord* record = find(handle);
    if (record != nullptr && record->holders != 0) stillHeld.push_back(handle);
  });
  // ownerGone suppresses the unreferenced notice; linked holders get kOwnerGone instead.
  for (const uint64_t handle : owned) forget(handle, wire::kOwnerGone, true);
  // The closing entry is erased before dropHolderEntries, so that scan skips it.
  participants_.erase(connection);
  dropHolderEntries(stillHeld);
  objects_.shrinkIfSparse();
  for (auto& [id, entry] : participants_) {
    entry.held.shrinkIfSparse();
    entry.owned.shrinkIfSparse();
  }
}

void ObjectTable::forget(uint64_t handle, int32_t reason, bool ownerGone) {
  const ObjectRecord* found = objects_.find(handle);
  if (found == nullptr) return;
  // The record is copied because the erase below invalidates the pointer while its fields are
  // still needed.
  const ObjectRecord record = *found;
  objects_.erase(handle);
  // links_ is ordered by handle, so every watcher of this handle sits in one run starting at
  // {handle, 0}; each is erased as its notice is queued.
  for (auto link = links_.lower_bound({handle, 0}); link != links_.end() && link->first == handle;
       link = links_.erase(link)) {
    notices_.push_back(
        {ObjectNotice::Kind::kDeath, link->second, handle, static_cast<uint32_t>(reason)});
    if (Participant* watcher = participant(link->second)) {
      if (Held* held = watcher->held.find(handle)) held->linked = false;
      countLink(watcher->uid, -1);
      eraseIfEmpty(*watcher, handle);
    }
  }
  Participant* owner = participant(record.owner);
  if (owner == nullptr) return;
  owner->owned.erase(record.id);
  // An object that was only named and never written from its owner yields no unreferenced notice.
  if (!ownerGone && record.writesSeen != 0 && owner->version >= wire::kObjectsVersion) {
    notices_.push_back(
        {ObjectNotice::Kind::kUnreferenced, record.owner, record.id, record.writesSeen});
  }
}

void ObjectTable::dropHolderEntries(const std::vector<uint64_t>& handles) {
  if (handles.empty()) return;
  // Holders are not indexed by object (that would cost memory per
  // reference): look each handle up in every connection, or walk every
  // entry once, whichever is less work.
  const bool perHandle = handles.size() * participants_.size() <= references_;
  const std::unordered_set<uint64_t> dead(handles.begin(), handles.end());
  for (auto& [connection, entry] : participants_) {
    const std::vector<uint64_t> candidates = perHandle ? handles : entry.held.keys();
    for (const uint64_t handle : candidates) {
      if (!perHandle && dead.count(handle) == 0) continue;
      const Held* held = entry.held.find(handle);
      if (held == nullptr) continue;
      // Entries with only a link were never counted, so only nonzero counts give back a quota
      // unit.
      if (held->count != 0) countReference(entry.uid, -1);
      entry.held.erase(handle);
    }
  }
}

void ObjectTable::eraseIfEmpty(Participant& entry, uint64_t handle) {
  const Held* held = entry.held.find(handle);
  if (held != nullptr && held->count == 0 && !held->linked) entry.held.erase(handle);
}

void ObjectTable::countReference(uid_t uid, int delta) {
  // A delta of -1 cast to size_t wraps, and adding it subtracts one under unsigned arithmetic.
  references_ += static_cast<size_t>(delta);
  UidUsage& usage = usage_[uid];
  usage.references += static_cast<size_t>(delta);
  // Users left with no references and no links are removed, keeping usage_ to users who hold
  // something.
  if (usage.references == 0 && usage.links == 0) usage_.erase(uid);
}

void ObjectTable::countLink(uid_t uid, int delta) {
  UidUsage& usage = usage_[uid];
  usage.links += static_cast<size_t>(delta);
  if (usage.references == 0 && usage.links == 0) usage_.erase(uid);
}

size_t ObjectTable::entriesOf(ConnectionId connection) const {
  const Participant* entry = participant(connection);
  return entry == nullptr ? 0 : entry->held.size() + entry->owned.size();
}

size_t ObjectTable::referencesOfUid(uid_t uid) const {
  const auto found = usage_.find(uid);
  return found == usage_.end() ? 0 : found->second.references;
}

size_t ObjectTable::linksOfUid(uid_t uid) const {
  const auto found = usage_.find(uid);
  return found == usage_.end() ? 0 : found->second.links;
}

}  // namespace quorvel::manager
