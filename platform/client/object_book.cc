/*
 * Keeps one connection's records of objects by walking the object items of parcels. noteSent
 * counts every write of a local object in an outgoing parcel, and noteUnreferenced subtracts the
 * writes the manager reports it has seen, releasing the object once none remain. adopt turns the
 * object items of a received parcel into objects: handles become proxies through proxyFor, and ids
 * become this process's objects through localObject. Death watchers are kept per handle by link
 * and unlink. objectDied and connectionLost move the watchers out of the book before calling them,
 * so each watcher is told at most once.
 */
#include "client/object_book.h"

#include <algorithm>
#include <map>

#include "ipc/parcel_access.h"
#include "ipc/parcel_items.h"

namespace quorvel {
namespace {

using parcel_items::ItemView;

// Calls fn for each whole object item of the parcel, in order.
template <typename Fn>
void forEachObjectItem(const Parcel& parcel, Fn fn) {
  // Only the validated part of the parcel is walked. The loop stops at the end or at the first
  // offset where viewItem cannot read an item.
  const uint8_t* bytes = internal::ParcelAccess::validBytes(parcel);
  const size_t size = internal::ParcelAccess::validSize(parcel);
  ItemView item;
  for (size_t offset = 0; parcel_items::viewItem(bytes, size, offset, &item); offset += item.size) {
    if (parcel_items::namesObject(item)) fn(item);
  }
}

}  // namespace

// Keyed by the object's own localObjectId; pinning another object with the same id replaces the
// entry.
void ObjectBook::pin(const sp<IBinder>& object) { pinned_[object->localObjectId()] = object; }

void ObjectBook::unpin(uint64_t id) { pinned_.erase(id); }

void ObjectBook::noteSent(const Parcel& parcel) {
  const std::vector<sp<IBinder>>& objects = internal::ParcelAccess::objects(parcel);
  // A parcel with no objects attached has nothing to record, so its items are not walked.
  if (objects.empty()) return;
  forEachObjectItem(parcel, [&](const ItemView& item) {
    // Only items naming this process's objects are counted; other object items are not kept here.
    if (item.type != ItemType::kLocalObject) return;
    const sp<IBinder> object = internal::ParcelAccess::objectFor(parcel, item);
    if (object == nullptr) return;  // bytes appended by hand: nothing to keep
    // The first write creates the entry with a zero count. Each later write adds one, so one
    // parcel writing the same object twice counts 2.
    SentObject& entry = sent_[item.number];
    entry.object = object;
    ++entry.writesInFlight;
  });
}

sp<IBinder> ObjectBook::noteUnreferenced(uint64_t id, uint32_t seen) {
  const auto found = sent_.find(id);
  if (found == sent_.end()) return nullptr;
  SentObject& entry = found->second;
  // Clamped so a `seen` larger than the writes in flight drops the count to zero instead of
  // wrapping it. Example: with 3 in flight, seen=2 leaves 1 and keeps the object; a later seen=1
  // leaves 0 and releases it.
  entry.writesInFlight -= std::min<uint64_t>(seen, entry.writesInFlight);
  if (entry.writesInFlight > 0) return nullptr;
  // Moved out before the erase, so the caller receives the book's reference.
  sp<IBinder> object = std::move(entry.object);
  sent_.erase(found);
  return object;
}

sp<IBinder> ObjectBook::localObject(uint64_t id) const {
  // Sent objects are looked up before pinned ones; an id in neither gives null.
  if (const auto sent = sent_.find(id); sent != sent_.end()) return sent->second.object;
  if (const auto pinned = pinned_.find(id); pinned != pinned_.end()) return pinned->second;
  return nullptr;
}

void ObjectBook::adopt(Parcel* parcel, const ProxyMaker& makeProxy) {
  std::vector<sp<IBinder>> objects;
  forEachObjectItem(*parcel, [&](const ItemView& item) {
    // Each kObject item is a handle, counted as one reference per delivery. Any other object item
    // is looked up by id among this process's objects. Items that yield null are not added, so the
    // list can be shorter than the number of items.
    sp<IBinder> object = item.type == ItemType::kObject ? proxyFor(item.number, true, makeProxy)
                                                        : localObject(item.number);
    if (object != nullptr) objects.push_back(std::move(object));
  });
  // Replaces whatever object list the parcel had.
  internal::ParcelAccess::setObjects(*parcel, std::move(objects));
}

sp<IBinder> ObjectBook::proxyFor(uint64_t handle, bool counted, const ProxyMaker& makeProxy) {
  // Creates an empty entry for a handle seen for the first time, even when counted is false.
  Proxy& proxy = proxies_[handle];
  if (counted) ++proxy.references;
  // The book holds only a raw pointer, so a new strong reference is made from it.
  if (proxy.object != nullptr) return sp<IBinder>(proxy.object);
  sp<IBinder> made = makeProxy(handle);
  // The book does not own the proxy; the returned pointer does.
  proxy.object = made.get();
  return made;
}

uint32_t ObjectBook::proxyGone(uint64_t handle, bool* wasLinked) {
  const auto found = proxies_.find(handle);
  *wasLinked = false;
  if (found == proxies_.end()) return 0;
  const uint32_t references = found->second.references;
  *wasLinked = !found->second.watchers.empty();
  proxies_.erase(found);
  // Example: a handle delivered twice in parcels and once by a lookup gives back 2. A second call
  // for the same handle finds nothing and returns 0.
  return references;
}

bool ObjectBook::link(uint64_t handle, const sp<DeathWatcher>& watcher, bool* first) {
  // Creates the handle's entry if it has none, so watchers can be linked before any proxy exists.
  std::vector<sp<DeathWatcher>>& watchers = proxies_[handle].watchers;
  *first = watchers.empty();
  if (std::find(watchers.begin(), watchers.end(), watcher) != watchers.end()) return false;
  watchers.push_back(watcher);
  return true;
}

bool ObjectBook::unlink(uint64_t handle, const sp<DeathWatcher>& watcher, bool* last) {
  *last = false;
  const auto found = proxies_.find(handle);
  if (found == proxies_.end()) return false;
  std::vector<sp<DeathWatcher>>& watchers = found->second.watchers;
  const auto entry = std::find(watchers.begin(), watchers.end(), watcher);
  if (entry == watchers.end()) return false;
  watchers.erase(entry);
  *last = watchers.empty();
  return true;
}

void ObjectBook::objectDied(uint64_t handle, DeathReason reason) {
  const auto found = proxies_.find(handle);
  // Without a live proxy nobody is told, and watchers linked to that handle stay in place.
  if (found == proxies_.end() || found->second.object == nullptr) return;
  // Taken out first: a watcher may drop the proxy, or link again.
  const std::vector<sp<DeathWatcher>> watchers = std::move(found->second.watchers);
  found->second.watchers.clear();
  // Holds a strong reference to the proxy while the callbacks run.
  const sp<IBinder> object(found->second.object);
  for (const sp<DeathWatcher>& watcher : watchers) watcher->objectDied(object, reason);
}

void ObjectBook::connectionLost() {
  // The watchers are collected first and called afterwards, so no callback runs while proxies_ is
  // being iterated. Using std::map means they are told in ascending handle order.
  std::map<uint64_t, std::pair<sp<IBinder>, std::vector<sp<DeathWatcher>>>> dying;
  for (auto& [handle, proxy] : proxies_) {
    // Handles with no watchers, or with no proxy, are skipped.
    if (proxy.watchers.empty() || proxy.object == nullptr) continue;
    dying[handle] = {sp<IBinder>(proxy.object), std::move(proxy.watchers)};
    proxy.watchers.clear();
  }
  for (auto& [handle, entry] : dying) {
    for (const sp<DeathWatcher>& watcher : entry.second) {
      // The lists were emptied above, so a second connectionLost tells nobody.
      watcher->objectDied(entry.first, DeathReason::kManagerGone);
    }
  }
}

}  // namespace quorvel
