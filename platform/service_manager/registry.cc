#include "service_manager/registry.h"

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
  const bool ownedAlready = existing != names_.end() && existing->second.address.owner == owner;
  if (existing != names_.end() && !ownedAlready) {
    outcome.hadHolder = true;
    outcome.holder = existing->second.address.owner;
    outcome.holderUid = existing->second.ownerUid;
    if (replacement != Replacement::kPermitted) {
      outcome.status = kPermissionDenied;
      return outcome;
    }
  }
  const bool uidGains = existing == names_.end() || existing->second.ownerUid != ownerUid;
  if (!ownedAlready &&
      checkCaps(existing == names_.end(), uidGains, owner, ownerUid, &outcome) != kOk) {
    return outcome;
  }
  const ObjectAddress address{owner, objectId};
  // Take the new handle before releasing the old one: re-registering a name
  // for the object it already maps to must keep that object's handle.
  const uint32_t nameClass = classOf_ ? classOf_(name) : 0;
  const uint64_t handle = acquireHandle(address, name, nameClass);
  if (existing != names_.end()) forgetName(existing);
  names_.emplace(name, Registration{address, handle, ownerUid, nameClass});
  namesByOwner_[owner].insert(name);
  ++namesByUid_[ownerUid];
  return outcome;
}

StatusCode Registry::checkCaps(bool newName, bool uidGains, ConnectionId owner, uid_t ownerUid,
                               RegisterOutcome* outcome) const {
  if (namesHeldBy(owner) >= limits_.perConnection) {
    outcome->status = kLimitReached;
  } else if (uidGains && ownerUid != 0 && namesOfUid(ownerUid) >= limits_.perUid) {
    outcome->status = kLimitReached;
    outcome->userFull = true;
  } else if (newName &&
             names_.size() + (ownerUid == 0 ? 0 : rootReserveOf(limits_.total)) >= limits_.total) {
    outcome->status = kLimitReached;
    outcome->daemonFull = true;
  }
  return outcome->status;
}

std::optional<uid_t> Registry::holderUid(const std::u16string& name) const {
  const auto entry = names_.find(name);
  if (entry == names_.end()) return std::nullopt;
  return entry->second.ownerUid;
}

uint64_t Registry::lookup(const std::u16string& name) const {
  const auto entry = names_.find(name);
  return entry == names_.end() ? 0 : entry->second.handle;
}

bool Registry::resolve(uint64_t handle, ObjectAddress* address) const {
  const auto entry = objectsByHandle_.find(handle);
  if (entry == objectsByHandle_.end()) return false;
  *address = entry->second;
  return true;
}

namespace {

template <typename Table>
void shrinkIfSparse(Table& table) {
  constexpr size_t kSmallTable = 64;
  if (table.bucket_count() > kSmallTable && table.size() * 4 < table.bucket_count()) {
    table.rehash(0);  // as few buckets as the entries left need
  }
}

}  // namespace

std::vector<std::u16string> Registry::removeOwner(ConnectionId owner) {
  const auto owned = namesByOwner_.find(owner);
  if (owned == namesByOwner_.end()) return {};
  // Moved out first: forgetName() edits the owner's entry, which goes with its last name.
  const std::set<std::u16string> names = std::move(owned->second);
  namesByOwner_.erase(owned);
  for (const std::u16string& name : names) {
    const auto entry = names_.find(name);
    if (entry != names_.end()) forgetName(entry);
  }
  // A churn of many names leaves the hash tables' buckets behind; a table
  // left mostly empty gives them back (once per connection, not per name).
  shrinkIfSparse(objectsByHandle_);
  shrinkIfSparse(namesByOwner_);
  shrinkIfSparse(namesByUid_);
  return std::vector<std::u16string>(names.begin(), names.end());
}

bool Registry::removeName(const std::u16string& name, ConnectionId owner) {
  const auto entry = names_.find(name);
  if (entry == names_.end() || entry->second.address.owner != owner) return false;
  forgetName(entry);
  return true;
}

void Registry::visitNamesAfter(const std::u16string& after,
                               const std::function<bool(const std::u16string&)>& visit) const {
  visitRegistrationsAfter(after, [&](const std::u16string& name, uint64_t) { return visit(name); });
}

void Registry::visitRegistrationsAfter(
    const std::u16string& after,
    const std::function<bool(const std::u16string&, uint64_t handle)>& visit) const {
  for (auto entry = names_.upper_bound(after); entry != names_.end(); ++entry) {
    if (!visit(entry->first, entry->second.handle)) return;
  }
}

size_t Registry::namesOfUid(uid_t uid) const {
  const auto entry = namesByUid_.find(uid);
  return entry == namesByUid_.end() ? 0 : entry->second;
}

size_t Registry::namesHeldBy(ConnectionId owner) const {
  const auto entry = namesByOwner_.find(owner);
  return entry == namesByOwner_.end() ? 0 : entry->second.size();
}

const ObjectNames* Registry::namesOfHandle(uint64_t handle) const {
  const auto object = objectsByHandle_.find(handle);
  if (object == objectsByHandle_.end()) return nullptr;
  const auto record = handlesByObject_.find(object->second);
  return record == handlesByObject_.end() ? nullptr : &record->second.names;
}

const NameClassCounts* Registry::classesOfHandle(uint64_t handle) const {
  const auto object = objectsByHandle_.find(handle);
  if (object == objectsByHandle_.end()) return nullptr;
  const auto record = handlesByObject_.find(object->second);
  return record == handlesByObject_.end() ? nullptr : &record->second.classes;
}

void Registry::classifyNames(NameClassifier classOf) {
  classOf_ = std::move(classOf);
  for (auto& [address, record] : handlesByObject_) record.classes.clear();
  for (auto& [name, registration] : names_) {
    registration.nameClass = classOf_ ? classOf_(name) : 0;
    const auto record = handlesByObject_.find(registration.address);
    if (record != handlesByObject_.end()) ++record->second.classes[registration.nameClass];
  }
}

uint64_t Registry::acquireHandle(const ObjectAddress& address, const std::u16string& name,
                                 uint32_t nameClass) {
  auto [entry, added] = handlesByObject_.try_emplace(address);
  if (added) {
    entry->second.handle = objects_ != nullptr ? objects_->nameAdded(address) : nextHandle_++;
    objectsByHandle_.emplace(entry->second.handle, address);
  }
  entry->second.names.insert(name);
  ++entry->second.classes[nameClass];
  return entry->second.handle;
}

void Registry::releaseHandle(const ObjectAddress& address, const std::u16string& name,
                             uint32_t nameClass) {
  const auto entry = handlesByObject_.find(address);
  if (entry == handlesByObject_.end()) return;
  if (const auto held = entry->second.names.find(name); held != entry->second.names.end()) {
    entry->second.names.erase(held);
  }
  NameClassCounts& classes = entry->second.classes;
  if (const auto counted = classes.find(nameClass);
      counted != classes.end() && --counted->second == 0) {
    classes.erase(counted);
  }
  if (!entry->second.names.empty()) return;
  const uint64_t handle = entry->second.handle;
  objectsByHandle_.erase(handle);
  handlesByObject_.erase(entry);
  if (objects_ != nullptr) objects_->namesGone(handle);
}

void Registry::forgetName(std::map<std::u16string, Registration>::iterator entry) {
  const auto owned = namesByOwner_.find(entry->second.address.owner);
  if (owned != namesByOwner_.end()) {
    owned->second.erase(entry->first);
    if (owned->second.empty()) namesByOwner_.erase(owned);
  }
  const auto byUid = namesByUid_.find(entry->second.ownerUid);
  if (byUid != namesByUid_.end() && --byUid->second == 0) namesByUid_.erase(byUid);
  releaseHandle(entry->second.address, entry->first, entry->second.nameClass);
  names_.erase(entry);
}

}  // namespace quorvel::manager
