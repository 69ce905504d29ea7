#include "service_manager/object_table.h"

#include <unordered_set>

#include "wire/object_frames.h"
#include "wire/wire_format.h"

namespace quorvel::manager {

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

uint32_t ObjectTable::versionOf(ConnectionId connection) const {
  const Participant* entry = participant(connection);
  return entry == nullptr ? 0 : entry->version;
}

const ObjectRecord* ObjectTable::find(uint64_t handle) const {
  const auto found = objects_.find(handle);
  return found == objects_.end() ? nullptr : &found->second;
}

uint64_t ObjectTable::handleOf(const ObjectAddress& address) const {
  const Participant* owner = participant(address.owner);
  if (owner == nullptr) return 0;
  const auto found = owner->owned.find(address.objectId);
  return found == owner->owned.end() ? 0 : found->second;
}

bool ObjectTable::holdsReference(ConnectionId connection, uint64_t handle) const {
  const Participant* holder = participant(connection);
  if (holder == nullptr) return false;
  const auto found = holder->held.find(handle);
  return found != holder->held.end() && found->second.count != 0;
}

bool ObjectTable::involves(ConnectionId connection) const {
  const Participant* entry = participant(connection);
  return entry != nullptr && (!entry->held.empty() || !entry->owned.empty());
}

bool ObjectTable::mayUse(ConnectionId connection, uint64_t handle) const {
  const ObjectRecord* record = find(handle);
  return record != nullptr &&
         (record->names != 0 || record->owner == connection || holdsReference(connection, handle));
}

uint64_t ObjectTable::recordFor(const ObjectAddress& address) {
  // An owner always has an entry: only greeted connections register or write.
  Participant& owner = participants_[address.owner];
  const auto [slot, added] = owner.owned.try_emplace(address.objectId, 0);
  if (added) {
    slot->second = nextHandle_++;
    objects_.emplace(slot->second, ObjectRecord{address.owner, address.objectId, 0, 0, 0});
  }
  return slot->second;
}

uint64_t ObjectTable::nameAdded(const ObjectAddress& address) {
  const uint64_t handle = recordFor(address);
  ++objects_[handle].names;
  return handle;
}

void ObjectTable::namesGone(uint64_t handle) {
  const auto found = objects_.find(handle);
  if (found == objects_.end()) return;
  found->second.names = 0;
  if (found->second.holders == 0) forget(handle, wire::kObjectDropped, false);
}

uint64_t ObjectTable::noteWrite(const ObjectAddress& address) {
  const uint64_t handle = recordFor(address);
  ObjectRecord& record = objects_[handle];
  if (record.writesSeen == 0) unsettled_.push_back(handle);
  // Saturates rather than wraps: the owner's count can only go down by it.
  if (record.writesSeen != UINT32_MAX) ++record.writesSeen;
  return handle;
}

void ObjectTable::settle() {
  for (const uint64_t handle : std::exchange(unsettled_, {})) {
    const ObjectRecord* record = find(handle);
    if (record != nullptr && record->names == 0 && record->holders == 0) {
      forget(handle, wire::kObjectDropped, false);
    }
  }
}

bool ObjectTable::referencesFit(ConnectionId connection, size_t fresh) const {
  const Participant* holder = participant(connection);
  if (fresh == 0 || holder == nullptr || holder->uid == 0) return true;
  return referencesOfUid(holder->uid) + fresh <= limits_.referencesPerUid;
}

void ObjectTable::addReference(ConnectionId holder, uint64_t handle) {
  Participant* entry = participant(holder);
  const auto record = objects_.find(handle);
  if (entry == nullptr || record == objects_.end()) return;
  Held& held = entry->held[handle];
  if (held.count == 0) {
    ++record->second.holders;
    countReference(entry->uid, 1);
  }
  if (held.count != UINT32_MAX) ++held.count;
}

void ObjectTable::release(ConnectionId holder, uint64_t handle, uint32_t count) {
  Participant* entry = participant(holder);
  if (entry == nullptr || count == 0) return;
  const auto held = entry->held.find(handle);
  if (held == entry->held.end() || held->second.count == 0) return;
  held->second.count -= std::min(count, held->second.count);
  if (held->second.count != 0) return;
  countReference(entry->uid, -1);
  eraseIfEmpty(*entry, handle);
  const auto record = objects_.find(handle);
  if (record == objects_.end()) return;
  if (--record->second.holders == 0 && record->second.names == 0) {
    forget(handle, wire::kObjectDropped, false);
  }
}

StatusCode ObjectTable::link(ConnectionId holder, uint64_t handle) {
  Participant* entry = participant(holder);
  if (entry == nullptr || !mayUse(holder, handle)) return kDeadObject;
  Held& held = entry->held[handle];
  if (held.linked) return kOk;
  if (entry->uid != 0 && linksOfUid(entry->uid) >= limits_.deathLinksPerUid) {
    eraseIfEmpty(*entry, handle);
    return kLimitReached;
  }
  held.linked = true;
  links_.emplace(handle, holder);
  countLink(entry->uid, 1);
  return kOk;
}

void ObjectTable::unlink(ConnectionId holder, uint64_t handle) {
  Participant* entry = participant(holder);
  if (entry == nullptr) return;
  const auto held = entry->held.find(handle);
  if (held == entry->held.end() || !held->second.linked) return;
  held->second.linked = false;
  links_.erase({handle, holder});
  countLink(entry->uid, -1);
  eraseIfEmpty(*entry, handle);
}

void ObjectTable::drop(ConnectionId owner, uint64_t objectId) {
  const uint64_t handle = handleOf({owner, objectId});
  const ObjectRecord* record = find(handle);
  if (record == nullptr || record->names != 0) return;  // its names keep it
  const bool held = record->holders != 0;
  forget(handle, wire::kObjectDropped, false);
  if (held) dropHolderEntries({handle});
}

void ObjectTable::connectionClosed(ConnectionId connection) {
  const auto found = participants_.find(connection);
  if (found == participants_.end()) return;
  // Its references first: releasing may forget objects of other owners.
  std::vector<uint64_t> heldHandles;
  heldHandles.reserve(found->second.held.size());
  for (const auto& [handle, held] : found->second.held) heldHandles.push_back(handle);
  for (const uint64_t handle : heldHandles) {
    unlink(connection, handle);
    release(connection, handle, UINT32_MAX);
  }
  Participant& gone = participants_[connection];
  std::vector<uint64_t> stillHeld;
  for (const auto& [id, handle] : gone.owned) {
    const ObjectRecord* record = find(handle);
    if (record != nullptr && record->holders != 0) stillHeld.push_back(handle);
  }
  std::vector<uint64_t> owned;
  owned.reserve(gone.owned.size());
  for (const auto& [id, handle] : gone.owned) owned.push_back(handle);
  for (const uint64_t handle : owned) forget(handle, wire::kOwnerGone, true);
  participants_.erase(connection);
  dropHolderEntries(stillHeld);
}

void ObjectTable::forget(uint64_t handle, int32_t reason, bool ownerGone) {
  const auto found = objects_.find(handle);
  if (found == objects_.end()) return;
  const ObjectRecord record = found->second;
  objects_.erase(found);
  for (auto link = links_.lower_bound({handle, 0}); link != links_.end() && link->first == handle;
       link = links_.erase(link)) {
    notices_.push_back(
        {ObjectNotice::Kind::kDeath, link->second, handle, static_cast<uint32_t>(reason)});
    if (Participant* watcher = participant(link->second)) {
      watcher->held[handle].linked = false;
      countLink(watcher->uid, -1);
      eraseIfEmpty(*watcher, handle);
    }
  }
  Participant* owner = participant(record.owner);
  if (owner == nullptr) return;
  owner->owned.erase(record.id);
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
    const auto dropEntry = [&](std::unordered_map<uint64_t, Held>::iterator held) {
      if (held->second.count != 0) countReference(entry.uid, -1);
      return entry.held.erase(held);
    };
    if (perHandle) {
      for (const uint64_t handle : handles) {
        if (const auto held = entry.held.find(handle); held != entry.held.end()) dropEntry(held);
      }
      continue;
    }
    for (auto held = entry.held.begin(); held != entry.held.end();) {
      held = dead.count(held->first) != 0 ? dropEntry(held) : std::next(held);
    }
  }
}

void ObjectTable::eraseIfEmpty(Participant& entry, uint64_t handle) {
  const auto held = entry.held.find(handle);
  if (held != entry.held.end() && held->second.count == 0 && !held->second.linked) {
    entry.held.erase(held);
  }
}

void ObjectTable::countReference(uid_t uid, int delta) {
  references_ += static_cast<size_t>(delta);
  UidUsage& usage = usage_[uid];
  usage.references += static_cast<size_t>(delta);
  if (usage.references == 0 && usage.links == 0) usage_.erase(uid);
}

void ObjectTable::countLink(uid_t uid, int delta) {
  UidUsage& usage = usage_[uid];
  usage.links += static_cast<size_t>(delta);
  if (usage.references == 0 && usage.links == 0) usage_.erase(uid);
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
