// Registry: the daemon's table of service names. A name maps to an object (the
// connection that registered it and the id that connection chose for it); each
// distinct (connection, object id) pair that some name points at has a handle,
// a daemon-wide number that callers use to reach the object. Handles are
// never reused, so a handle outliving its registration can only miss. With an
// ObjectTable attached, handles come from it (objects passed in parcels have
// them too) and it is told when an object gets its first name or loses its
// last. Owned by the dispatcher; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/utils/status.h"

namespace quorvel::manager {

class ObjectTable;

// Identifies one accepted connection for the daemon's whole life (never reused).
using ConnectionId = uint64_t;

// The names that map to one object. A name is held twice only for a moment,
// while it is registered again for the object it already maps to.
using ObjectNames = std::multiset<std::u16string>;

// How many of an object's names fall in each class a classifier sorts names
// into (class → count); classes without names have no entry.
using NameClassCounts = std::map<uint32_t, size_t>;
using NameClassifier = std::function<uint32_t(const std::u16string&)>;

// The object a handle stands for.
struct ObjectAddress {
  ConnectionId owner = 0;
  uint64_t objectId = 0;
  friend auto operator<=>(const ObjectAddress&, const ObjectAddress&) = default;
};

// What a registration may do to a name another live connection holds: a
// plain registration never takes it; one that asks for replacement takes it
// only when the registrant may own the name (the dispatcher decides).
enum class Replacement { kNotAsked, kPermitted, kForbidden };

struct RegisterOutcome {
  StatusCode status = kOk;
  // When a live registration was replaced (status kOk) or kept (status
  // kPermissionDenied): its owner and that owner's uid.
  bool hadHolder = false;
  ConnectionId holder = 0;
  uid_t holderUid = 0;
  // With kLimitReached: true when the daemon-wide cap refused the name,
  // false when a cap of the owner (its connection's, or its user's) did.
  bool daemonFull = false;
  bool userFull = false;  // with kLimitReached: the user's cap refused it
};

struct NameLimits {
  size_t perConnection = SIZE_MAX;
  size_t perUid = SIZE_MAX;  // not for root
  // Daemon-wide; a sixteenth of it (rootReserveOf) is kept for root.
  size_t total = SIZE_MAX;
};

class Registry {
 public:
  explicit Registry(const NameLimits& limits) : limits_(limits) {}

  // From now on handles come from the table, which must outlive the registry.
  void attachObjects(ObjectTable* objects) { objects_ = objects; }

  // Maps name to (owner, objectId). A name held by another connection is
  // refused with kPermissionDenied unless replacement is kPermitted (then its
  // holder loses it); the owner's own names may be mapped again freely. A
  // name the owner does not hold yet beyond its connection's or its user's
  // cap, or a name nobody holds once the daemon-wide cap (less root's
  // reserve, for other users) is reached, gives kLimitReached; an invalid
  // name or object id 0 gives kBadValue.
  RegisterOutcome registerName(const std::u16string& name, ConnectionId owner, uid_t ownerUid,
                               uint64_t objectId, Replacement replacement = Replacement::kNotAsked);

  // The uid of the connection holding the name, if anyone does.
  std::optional<uid_t> holderUid(const std::u16string& name) const;

  // The handle of the object the name maps to; 0 when not registered.
  uint64_t lookup(const std::u16string& name) const;

  // False when the handle is unknown or its last registration is gone.
  bool resolve(uint64_t handle, ObjectAddress* address) const;
  // The names that map to the handle's object; null when the handle is
  // unknown. Valid until the registry next changes.
  const ObjectNames* namesOfHandle(uint64_t handle) const;
  // The classes of those names; null when the handle is unknown. Valid until
  // the registry next changes. Bounded by the names and by the classes.
  const NameClassCounts* classesOfHandle(uint64_t handle) const;
  // Sorts every name by classOf, now and as names come (until then, every
  // name is in class 0). Costs one classOf per name registered.
  void classifyNames(NameClassifier classOf);

  // Drops every name the connection holds; returns them, in order. Costs in
  // proportion to the connection's own names, not to every name registered.
  std::vector<std::u16string> removeOwner(ConnectionId owner);
  // Forgets the name when this connection holds it; false (nothing changed)
  // when the name is another connection's or nobody's.
  bool removeName(const std::u16string& name, ConnectionId owner);

  // Calls visit for each name sorted after `after` (by code units), in order,
  // until it returns false.
  void visitNamesAfter(const std::u16string& after,
                       const std::function<bool(const std::u16string&)>& visit) const;
  // The same, with the handle each name maps to.
  void visitRegistrationsAfter(
      const std::u16string& after,
      const std::function<bool(const std::u16string&, uint64_t handle)>& visit) const;

  // Calls visit for every name with its holder's uid, in name order.
  void visitOwners(const std::function<void(const std::u16string&, uid_t)>& visit) const {
    for (const auto& [name, registration] : names_) visit(name, registration.ownerUid);
  }

  size_t nameCount() const { return names_.size(); }
  size_t namesHeldBy(ConnectionId owner) const;
  size_t namesOfUid(uid_t uid) const;

 private:
  struct Registration {
    ObjectAddress address;
    uint64_t handle = 0;
    uid_t ownerUid = 0;
    uint32_t nameClass = 0;
  };
  struct HandleRecord {
    uint64_t handle = 0;
    ObjectNames names;  // pointing at the object; the handle dies with the last
    NameClassCounts classes;
  };

  uint64_t acquireHandle(const ObjectAddress& address, const std::u16string& name,
                         uint32_t nameClass);
  void releaseHandle(const ObjectAddress& address, const std::u16string& name, uint32_t nameClass);
  void forgetName(std::map<std::u16string, Registration>::iterator entry);

  // kOk, or kLimitReached with the cap that refused it marked in *outcome.
  StatusCode checkCaps(bool newName, bool uidGains, ConnectionId owner, uid_t ownerUid,
                       RegisterOutcome* outcome) const;

  NameLimits limits_;
  ObjectTable* objects_ = nullptr;
  NameClassifier classOf_;  // empty: every name in class 0
  uint64_t nextHandle_ = 1;
  std::map<std::u16string, Registration> names_;
  std::map<ObjectAddress, HandleRecord> handlesByObject_;
  std::unordered_map<uint64_t, ObjectAddress> objectsByHandle_;
  // Each owner's names, sorted like names_; an owner without names has no entry.
  std::unordered_map<ConnectionId, std::set<std::u16string>> namesByOwner_;
  std::unordered_map<uid_t, size_t> namesByUid_;  // users without names have no entry
};

}  // namespace quorvel::manager
