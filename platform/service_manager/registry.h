// Registry: the daemon's table of service names. A name maps to an object (the
// connection that registered it and the id that connection chose for it); each
// distinct (connection, object id) pair that some name points at has a handle,
// a daemon-wide number that callers use to reach the object. Handles are
// never reused, so a handle outliving its registration can only miss. With an
// ObjectTable attached, handles come from it (objects passed in parcels have
// them too) and it is told when an object gets its first name or loses its
// last. Each name is stored once (StoredName, in the name table's node); the
// object's and the owner's views of their names are counts, links between
// those nodes and one pointer, so a name costs about 110 bytes beyond its
// units. Owned by the dispatcher; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/utils/status.h"
#include "service_manager/stored_name.h"

namespace quorvel::manager {

class ObjectTable;

// Identifies one accepted connection for the daemon's whole life (never reused).
using ConnectionId = uint64_t;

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

// The names that map to one object: how many, and the first in name order.
struct HandleNaming {
  size_t count = 0;
  std::u16string_view first;  // into the registry: valid until it next changes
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
  uint64_t lookup(std::u16string_view name) const;

  // False when the handle is unknown or its last registration is gone.
  bool resolve(uint64_t handle, ObjectAddress* address) const;
  // The names that map to the handle's object; nothing when the handle is
  // unknown. Finding the first costs in proportion to the owner's names
  // when the object's former first name went since it was last asked.
  std::optional<HandleNaming> namingOfHandle(uint64_t handle) const;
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
  // until it returns false. The views are valid until the registry changes.
  void visitNamesAfter(std::u16string_view after,
                       const std::function<bool(std::u16string_view)>& visit) const;
  // The same, with the handle each name maps to.
  void visitRegistrationsAfter(
      std::u16string_view after,
      const std::function<bool(std::u16string_view, uint64_t handle)>& visit) const;

  // Calls visit for every name with its holder's uid, in name order.
  void visitOwners(const std::function<void(std::u16string_view, uid_t)>& visit) const {
    for (const auto& [name, registration] : names_) visit(name.view(), registration.ownerUid);
  }

  size_t nameCount() const { return names_.size(); }
  size_t namesHeldBy(ConnectionId owner) const;
  size_t namesOfUid(uid_t uid) const;

 private:
  struct Registration;
  using NameEntry = std::pair<const StoredName, Registration>;
  using NameTable = std::map<StoredName, Registration, StoredNameOrder>;
  // One per object with names.
  struct HandleRecord {
    ObjectAddress address;
    uint64_t handle = 0;
    size_t names = 0;
    // The object's first name in name order; null when it went and the next
    // is not looked for yet (names are removed in bulk far more often than
    // the first is asked for).
    mutable const NameEntry* first = nullptr;
    NameClassCounts classes;
  };
  // One per name; the owner's names are a list threaded through them.
  struct Registration {
    HandleRecord* object = nullptr;
    NameEntry* previousOfOwner = nullptr;
    NameEntry* nextOfOwner = nullptr;
    uid_t ownerUid = 0;
    uint32_t nameClass = 0;
  };
  struct OwnerNames {
    NameEntry* head = nullptr;
    size_t count = 0;
  };

  HandleRecord& acquireHandle(const ObjectAddress& address, uint32_t nameClass);
  void releaseHandle(HandleRecord& object, uint32_t nameClass);
  void linkToOwner(NameEntry& entry);
  void unlinkFromOwner(NameEntry& entry);
  void forgetName(NameTable::iterator entry);
  const HandleRecord* recordOf(uint64_t handle) const;

  // kOk, or kLimitReached with the cap that refused it marked in *outcome.
  StatusCode checkCaps(bool newName, bool uidGains, ConnectionId owner, uid_t ownerUid,
                       RegisterOutcome* outcome) const;

  NameLimits limits_;
  ObjectTable* objects_ = nullptr;
  NameClassifier classOf_;  // empty: every name in class 0
  uint64_t nextHandle_ = 1;
  NameTable names_;
  // Records stay put while they have names: registrations point at them.
  std::map<ObjectAddress, HandleRecord> handlesByObject_;
  std::unordered_map<uint64_t, HandleRecord*> objectsByHandle_;
  // An owner without names has no entry.
  std::unordered_map<ConnectionId, OwnerNames> namesByOwner_;
  std::unordered_map<uid_t, size_t> namesByUid_;  // users without names have no entry
};

}  // namespace quorvel::manager
