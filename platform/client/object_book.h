// ObjectBook: what one connection to the manager knows of objects.
//  - This process's objects the manager may route calls to: those registered
//    under a name (kept while registered) and those written into parcels the
//    connection sent (kept until the manager reports that no other
//    connection holds them any more, with as many writes seen as were sent).
//  - The remote objects the connection holds: one proxy per handle, and how
//    many references the manager counted for it, given back when the proxy
//    goes.
//  - The death watchers linked to those remote objects.
// Owned by its connection; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"

namespace quorvel {

class ObjectBook {
 public:
  // Makes the proxy for a handle the book has none for.
  using ProxyMaker = std::function<sp<IBinder>(uint64_t handle)>;

  // Keeps a registered object reachable by its id, whether or not any
  // parcel carried it; unpin() when its last name is given up.
  void pin(const sp<IBinder>& object);
  void unpin(uint64_t id);

  // Counts the writes of this process's objects in a parcel about to be sent,
  // and keeps those objects alive.
  void noteSent(const Parcel& parcel);
  // The manager saw `seen` writes of the object and no other connection
  // holds it: the writes still in flight (sent, not seen) keep it. Returns
  // the object when that was the last of them (the book no longer keeps it
  // for parcels; it may still be pinned), else null.
  sp<IBinder> noteUnreferenced(uint64_t id, uint32_t seen);
  // The connection is gone: nobody can reach this process's objects through it.
  void forgetLocalObjects() {
    pinned_.clear();
    sent_.clear();
  }
  // One of this process's objects by id: pinned or sent; null otherwise.
  sp<IBinder> localObject(uint64_t id) const;

  // Gives a received parcel the objects behind its object items: a proxy per
  // handle (each delivery counted as one reference the manager holds for
  // this connection) and this process's own objects by id.
  void adopt(Parcel* parcel, const ProxyMaker& makeProxy);
  // The proxy for a handle; the delivery counts as a reference when counted
  // (in a parcel), not when it came from a lookup or listing.
  sp<IBinder> proxyFor(uint64_t handle, bool counted, const ProxyMaker& makeProxy);
  // The proxy for a handle went away: the references to give back (0 for
  // none) and the watchers that were linked to it (to unlink).
  uint32_t proxyGone(uint64_t handle, bool* wasLinked);

  // False when the watcher was linked already; *first tells whether it is
  // the handle's first watcher (the manager is asked then).
  bool link(uint64_t handle, const sp<DeathWatcher>& watcher, bool* first);
  // False when it was not linked; *last tells whether no watcher is left.
  bool unlink(uint64_t handle, const sp<DeathWatcher>& watcher, bool* last);
  // Tells the handle's watchers, once, that its object died.
  void objectDied(uint64_t handle, DeathReason reason);
  // Tells every watcher: the connection broke.
  void connectionLost();

  size_t localObjectCount() const { return sent_.size(); }
  size_t proxyCount() const { return proxies_.size(); }

 private:
  struct SentObject {
    sp<IBinder> object;
    uint64_t writesInFlight = 0;
  };
  struct Proxy {
    IBinder* object = nullptr;  // alive while in the book: its destructor takes it out
    uint32_t references = 0;
    std::vector<sp<DeathWatcher>> watchers;
  };

  std::unordered_map<uint64_t, sp<IBinder>> pinned_;
  std::unordered_map<uint64_t, SentObject> sent_;
  std::unordered_map<uint64_t, Proxy> proxies_;
};

}  // namespace quorvel
