/*
 * Keeps the name table and its indexes in step. Each name's node carries its owner's uid, its
 * class and a pointer to the object's HandleRecord, and is threaded into its owner's doubly linked
 * list. registerName checks the value, the current holder and the caps, then acquires the object's
 * record, drops any old mapping through forgetName and links the new node. removeName and
 * removeOwner also go through forgetName, which undoes every count and link; releaseHandle drops
 * the record and its handle with the object's last name. The object's first name is cached in its
 * record and found again lazily by namingOfHandle once it goes.
 */
#include "service_manager/registry.h"

#include <algorithm>
#include <utility>

#include "service_manager/object_table.h"
#include "service_manager/uid_quotas.h"
#include "wire/wire_format.h"

namespace quorvel::manager {

RegisterOutcome Registry::registerName(const std::u16string& name, ConnectionId owner,
                                       uid_t ownerUid, uint64_t objectId, Replacement replacement) {
  RegisterOutcome outcome;
  if (objectId == 0 || !wire::isValidServiceName(name)) {
    outcome.status = kBadValue;
    return outcome;
  }
  const auto existing = names_.find(name);
  const bool held = existing != names_.end();
  const bool ownedAlready = held && existing->second.object->address.owner == owner;
  // Another connection holds the name. The holder is reported whether or not the request goes on
  // to be refused, so the caller learns who has it in both cases.
  if (held && !ownedAlready) {
    outcome.hadHolder = true;
    outcome.holder = existing->second.object->address.owner;
    outcome.holderUid = existing->second.ownerUid;
    // kNotAsked and kForbidden both refuse here. The registrant's own names never reach this test,
    // so kForbidden on a name the connection already holds still succeeds.
    if (replacement != Replacement::kPermitted) {
      outcome.status = kPermissionDenied;
      return outcome;
    }
  }
  // The user's count rises only when the name was free or held by another uid. Moving a name
  // between connections of one uid leaves that count unchanged, so the uid cap is not checked
  // then.
  const bool uidGains = !held || existing->second.ownerUid != ownerUid;
  // Remapping a name the connection already holds adds no name to any count, so no cap applies.
  // For example, a connection at perConnection 2 with two names can still move one of them to
  // another object.
  if (!ownedAlready && checkCaps(!held, uidGains, owner, ownerUid, &outcome) != kOk) {
    return outcome;
  }
  // Take the object's record before releasing the old one: re-registering a
  // name for the object it already maps to must keep that object's handle.
  const uint32_t nameClass = classOf_ ? classOf_(name) : 0;
  HandleRecord& object = acquireHandle(ObjectAddress{owner, objectId}, nameClass);
  // For the same object, names goes from 1 to 2 in acquireHandle and back to 1 here, so
  // releaseHandle never sees zero.
  if (held) forgetName(existing);
  // The old node was erased just above, so emplace always inserts. The node's address stays fixed
  // in the std::map, which the owner links and the record's first pointer rely on.
  NameEntry& entry =
      *names_
           .emplace(StoredName(name), Registration{&object, nullptr, nullptr, ownerUid, nameClass})
           .first;
  linkToOwner(entry);
  // Its only name is its first; otherwise the first is kept only while known.
  if (object.names == 1 ||
      (object.first != nullptr && entry.first.view() < object.first->first.view())) {
    object.first = &entry;
  }
  // Counts the new holder's uid; forgetName already took the old holder's count off. Uid 0 is
  // counted here too, although checkCaps exempts it from the user cap.
  ++namesByUid_[ownerUid];
  return outcome;
}

StatusCode Registry::checkCaps(bool newName, bool uidGains, ConnectionId owner, uid_t ownerUid,
                               RegisterOutcome* outcome) const {
  // The caps are checked from most local to least, so the first one hit is the one reported: the
  // connection's, then the user's (root exempt), then the daemon-wide one, which only a name
  // nobody holds can breach.
  if (namesHeldBy(owner) >= limits_.perConnection) {
    outcome->status = kLimitReached;
  } else if (uidGains && ownerUid != 0 && namesOfUid(ownerUid) >= limits_.perUid) {
    outcome->status = kLimitReached;
    outcome->userFull = true;
  } else if (newName &&
             names_.size() + (ownerUid == 0 ? 0 : rootReserveOf(limits_.total)) >= limits_.total) {
    // Other users must leave rootReserveOf(total) places free. With total 32 and a reserve of 2,
    // 30 names refuse a non-root user (30 + 2 >= 32), while root is still accepted at 30 and 31
    // names and refused at 32.
    outcome->status = kLimitReached;
    outcome->daemonFull = true;
  }
  // Still kOk when no cap was hit; the hadHolder fields set by the caller are left as they are.
  return outcome->status;
}

std::optional<uid_t> Registry::holderUid(const std::u16string& name) const {
  const auto entry = names_.find(name);
  if (entry == names_.end()) return std::nullopt;
  return entry->second.ownerUid;
}

uint64_t Registry::lookup(std::u16string_view name) const {
  const auto entry = names_.find(name);
  // Records exist only while some name maps to them, so the handle of a registered name always
  // resolves.
  return entry == names_.end() ? 0 : entry->second.object->handle;
}

bool Registry::resolve(uint64_t handle, ObjectAddress* address) const {
  const HandleRecord* record = recordOf(handle);
  if (record == nullptr) return false;
  *address = record->address;
  return true;
}

namespace {

template <typename Table>
void shrinkIfSparse(Table& table) {
  constexpr size_t kSmallTable = 64;
  // For example, 1000 buckets holding 200 entries (800 < 1000) shrink; a table of 64 buckets or
  // fewer is left as it is.
  if (table.bucket_count() > kSmallTable && table.size() * 4 < table.bucket_count()) {
    table.rehash(0);  // as few buckets as the entries left need
  }
}

}  // namespace

std::vector<std::u16string> Registry::removeOwner(ConnectionId owner) {
  const auto owned = namesByOwner_.find(owner);
  if (owned == namesByOwner_.end()) return {};
  // The owner's list runs newest first, so its entries are gathered and sorted to return the names
  // in name order.
  std::vector<const NameEntry*> entries;
  entries.reserve(owned->second.count);
  for (const NameEntry* entry = owned->second.head; entry != nullptr;
       entry = entry->second.nextOfOwner) {
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), [](const NameEntry* a, const NameEntry* b) {
    return a->first.view() < b->first.view();
  });
  std::vector<std::u16string> names;
  names.reserve(entries.size());
  // Copied before the entry goes; the owner's entry goes with its last name.
  for (const NameEntry* entry : entries) {
    names.emplace_back(entry->first.view());
    // forgetName needs a map iterator, so the node is found again by its copied name. The other
    // gathered pointers stay valid, because erasing one std::map node leaves the rest in place.
    forgetName(names_.find(names.back()));
  }
  // A churn of many names leaves the hash tables' buckets behind; a table
  // left mostly empty gives them back (once per connection, not per name).
  shrinkIfSparse(objectsByHandle_);
  shrinkIfSparse(namesByOwner_);
  shrinkIfSparse(namesByUid_);
  return names;
}

bool Registry::removeName(const std::u16string& name, ConnectionId owner) {
  const auto entry = names_.find(name);
  if (entry == names_.end() || entry->second.object->address.owner != owner) return false;
  forgetName(entry);
  return true;
}

void Registry::visitNamesAfter(std::u16string_view after,
                               const std::function<bool(std::u16string_view)>& visit) const {
  visitRegistrationsAfter(after, [&](std::u16string_view name, uint64_t) { return visit(name); });
}

void Registry::visitRegistrationsAfter(
    std::u16string_view after,
    const std::function<bool(std::u16string_view, uint64_t handle)>& visit) const {
  // upper_bound makes the walk start strictly after `after`. The empty string is never a valid
  // name, so passing it starts the walk at the first name.
  for (auto entry = names_.upper_bound(after); entry != names_.end(); ++entry) {
    if (!visit(entry->first.view(), entry->second.object->handle)) return;
  }
}

size_t Registry::namesOfUid(uid_t uid) const {
  const auto entry = namesByUid_.find(uid);
  return entry == namesByUid_.end() ? 0 : entry->second;
}

size_t Registry::namesHeldBy(ConnectionId owner) const {
  const auto entry = namesByOwner_.find(owner);
  return entry == namesByOwner_.end() ? 0 : entry->second.count;
}

const Registry::HandleRecord* Registry::recordOf(uint64_t handle) const {
  const auto object = objectsByHandle_.find(handle);
  return object == objectsByHandle_.end() ? nullptr : object->second;
}

std::optional<HandleNaming> Registry::namingOfHandle(uint64_t handle) const {
  const HandleRecord* record = recordOf(handle);
  if (record == nullptr) return std::nullopt;
  if (record->first == nullptr) {
    // Every name of the object is its owner's: the least of those that map to it.
    const auto owned = namesByOwner_.find(record->address.owner);
    for (const NameEntry* entry = owned == namesByOwner_.end() ? nullptr : owned->second.head;
         entry != nullptr; entry = entry->second.nextOfOwner) {
      if (entry->second.object != record) continue;
      if (record->first == nullptr || entry->first.view() < record->first->first.view()) {
        record->first = entry;
      }
    }
  }
  HandleNaming naming{record->names, {}};
  if (record->first != nullptr) naming.first = record->first->first.view();
  return naming;
}

const NameClassCounts* Registry::classesOfHandle(uint64_t handle) const {
  const HandleRecord* record = recordOf(handle);
  return record == nullptr ? nullptr : &record->classes;
}

void Registry::classifyNames(NameClassifier classOf) {
  classOf_ = std::move(classOf);
  // The counts are rebuilt from scratch. Each name's stored class is updated as well, so that
  // releaseHandle later decrements the class the name is counted under now.
  for (auto& [address, record] : handlesByObject_) record.classes.clear();
  for (auto& [name, registration] : names_) {
    registration.nameClass = classOf_ ? classOf_(std::u16string(name.view())) : 0;
    ++registration.object->classes[registration.nameClass];
  }
}

Registry::HandleRecord& Registry::acquireHandle(const ObjectAddress& address, uint32_t nameClass) {
  // std::map keeps the record's address fixed for its life, which objectsByHandle_ and each
  // Registration point at.
  auto [entry, added] = handlesByObject_.try_emplace(address);
  HandleRecord& record = entry->second;
  if (added) {
    record.address = address;
    // A new record's handle comes from the attached table when there is one, else from a counter
    // starting at 1, so without a table 0 never names an object.
    record.handle = objects_ != nullptr ? objects_->nameAdded(address) : nextHandle_++;
    objectsByHandle_.emplace(record.handle, &record);
  }
  ++record.names;
  ++record.classes[nameClass];
  return record;
}

void Registry::releaseHandle(HandleRecord& object, uint32_t nameClass) {
  // A class whose count reaches zero is erased, keeping the rule that classes without names have
  // no entry.
  if (const auto counted = object.classes.find(nameClass);
      counted != object.classes.end() && --counted->second == 0) {
    object.classes.erase(counted);
  }
  if (--object.names != 0) return;
  const uint64_t handle = object.handle;
  const ObjectAddress address = object.address;  // the record goes with its node
  // objectsByHandle_ is cleared first, so no entry points at the record once handlesByObject_
  // frees it. The table is told last, after the registry no longer knows the handle.
  objectsByHandle_.erase(handle);
  handlesByObject_.erase(address);
  if (objects_ != nullptr) objects_->namesGone(handle);
}

void Registry::linkToOwner(NameEntry& entry) {
  // operator[] creates the owner's entry with its first name; pushing at the head makes the list
  // run newest first.
  OwnerNames& owned = namesByOwner_[entry.second.object->address.owner];
  entry.second.nextOfOwner = owned.head;
  if (owned.head != nullptr) owned.head->second.previousOfOwner = &entry;
  owned.head = &entry;
  ++owned.count;
}

void Registry::unlinkFromOwner(NameEntry& entry) {
  const auto owned = namesByOwner_.find(entry.second.object->address.owner);
  if (owned == namesByOwner_.end()) return;
  Registration& links = entry.second;
  if (links.previousOfOwner != nullptr) {
    links.previousOfOwner->second.nextOfOwner = links.nextOfOwner;
  } else {
    owned->second.head = links.nextOfOwner;
  }
  if (links.nextOfOwner != nullptr)
    links.nextOfOwner->second.previousOfOwner = links.previousOfOwner;
  // An owner with no names left loses its entry. The node's own links are not reset, since
  // forgetName erases the node right after.
  if (--owned->second.count == 0) namesByOwner_.erase(owned);
}

void Registry::forgetName(NameTable::iterator entry) {
  // Unlinking comes first, while the node still points at its record to find the owner. The record
  // is taken before the node is erased and released last, because releasing may free it.
  unlinkFromOwner(*entry);
  const auto byUid = namesByUid_.find(entry->second.ownerUid);
  if (byUid != namesByUid_.end() && --byUid->second == 0) namesByUid_.erase(byUid);
  HandleRecord& object = *entry->second.object;
  // The cached first is only cleared, not replaced; namingOfHandle finds the next one when asked.
  if (object.first == &*entry) object.first = nullptr;
  const uint32_t nameClass = entry->second.nameClass;
  names_.erase(entry);
  releaseHandle(object, nameClass);
}

}  // namespace quorvel::manager
