// ObjectTable: every object the daemon knows of, named or passed in parcels,
// by its handle, and what each connection holds of them: references (a count
// per handle) and death links. An object's record lives while the object has
// a name (the Registry says so) or another connection holds a reference to
// it; when neither is left, or its owner drops it or goes, the record and
// its handle are forgotten and the notices owed (kObjectUnreferenced to the
// owner, kDeathNotice to linked holders) are queued for the dispatcher to
// send. Handles are never reused. Owned by the daemon state; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flat_u64_map.h"
#include "quorvel/utils/status.h"
#include "service_manager/daemon_defaults.h"
#include "service_manager/registry.h"

namespace quorvel::manager {

struct ObjectLimits {
  // Distinct (connection, handle) references held by one user's
  // connections; root has no quota.
  size_t referencesPerUid = kDefaultMaxReferencesPerUid;
  size_t deathLinksPerUid = kDefaultMaxDeathLinksPerUid;
};

// A frame the table owes a peer: kObjectUnreferenced(value = object id,
// detail = writes seen) or kDeathNotice(value = handle, detail = reason).
struct ObjectNotice {
  enum class Kind : uint8_t { kUnreferenced, kDeath };
  Kind kind = Kind::kDeath;
  ConnectionId to = 0;
  uint64_t value = 0;
  uint32_t detail = 0;
  bool operator==(const ObjectNotice&) const = default;
};

struct ObjectRecord {
  ConnectionId owner = 0;
  uint64_t id = 0;
  uint32_t names = 0;       // the Registry's names for it
  uint32_t writesSeen = 0;  // tag-7 writes of it read from the owner
  uint32_t holders = 0;     // connections with a reference count above 0
};

class ObjectTable {
 public:
  explicit ObjectTable(const ObjectLimits& limits = {}) : limits_(limits) {}

  // A connection joins in once it has greeted; the version decides whether
  // it is told of its objects' fate.
  void connectionGreeted(ConnectionId connection, uid_t uid, uint32_t version);
  // Releases what it holds, drops its links and forgets the objects it owns
  // (their linked holders are told kOwnerGone).
  void connectionClosed(ConnectionId connection);

  // The object got its first name: its handle, made now if it had none.
  uint64_t nameAdded(const ObjectAddress& address);
  // The object lost its last name; its record goes unless someone holds it.
  void namesGone(uint64_t handle);

  // The version the connection greeted with; 0 before its hello.
  uint32_t versionOf(ConnectionId connection) const;
  // The user of a connection that greeted; nullopt before its hello.
  std::optional<uid_t> uidOf(ConnectionId connection) const;
  // Null for a handle that is unknown or whose object is gone.
  const ObjectRecord* find(uint64_t handle) const;
  // The handle of (owner, id); 0 when it has no record.
  uint64_t handleOf(const ObjectAddress& address) const;
  // Whether the connection may call the object or pass its handle on: it has
  // a name, or the connection owns it or holds a reference to it.
  bool mayUse(ConnectionId connection, uint64_t handle) const;
  bool holdsReference(ConnectionId connection, uint64_t handle) const;
  // Whether the connection holds references or links, or owns a record:
  // then it is not dropped as idle, or objects would die with it.
  bool involves(ConnectionId connection) const;

  // A tag-7 write of the object read from its owner: counted, and the
  // handle made if it had none. A record nobody holds is forgotten by the
  // next settle(), so a write that went nowhere is still reported.
  uint64_t noteWrite(const ObjectAddress& address);
  // Whether `fresh` new (connection, handle) entries fit the quota of the
  // connection's user.
  bool referencesFit(ConnectionId connection, size_t fresh) const;
  void addReference(ConnectionId holder, uint64_t handle);
  // Forgets the records noted since the last call that nobody holds or names.
  void settle();

  // Drops up to count of the connection's references to the handle.
  void release(ConnectionId holder, uint64_t handle, uint32_t count);
  // kOk, kDeadObject (gone, or the connection may not use it) or
  // kLimitReached (its user's link quota). Linking twice keeps one link.
  StatusCode link(ConnectionId holder, uint64_t handle);
  void unlink(ConnectionId holder, uint64_t handle);
  // The owner gives the object up: a record without a name goes now.
  void drop(ConnectionId owner, uint64_t objectId);

  // What is owed, oldest first; the queue is left empty.
  std::vector<ObjectNotice> takeNotices() { return std::exchange(notices_, {}); }
  bool hasNotices() const { return !notices_.empty(); }

  size_t objectCount() const { return objects_.size(); }
  // The references and links the connection holds and the records it owns.
  size_t entriesOf(ConnectionId connection) const;
  size_t referencesOfUid(uid_t uid) const;
  size_t linksOfUid(uid_t uid) const;

 private:
  struct Held {
    uint32_t count = 0;
    bool linked = false;
  };
  struct Participant {
    uid_t uid = 0;
    uint32_t version = 0;
    FlatU64Map<Held> held;       // by handle
    FlatU64Map<uint64_t> owned;  // object id → handle
  };
  struct UidUsage {
    size_t references = 0;
    size_t links = 0;
  };

  uint64_t recordFor(const ObjectAddress& address);
  // Forgets the record: linked holders are told `reason`; an owner still
  // there that wrote it is told how many writes were seen.
  void forget(uint64_t handle, int32_t reason, bool ownerGone);
  // Removes the holders' entries for objects forgotten while held.
  void dropHolderEntries(const std::vector<uint64_t>& handles);
  // Erases an entry that holds nothing and links nothing.
  void eraseIfEmpty(Participant& participant, uint64_t handle);
  void countReference(uid_t uid, int delta);
  void countLink(uid_t uid, int delta);
  Participant* participant(ConnectionId connection);
  const Participant* participant(ConnectionId connection) const;

  ObjectLimits limits_;
  uint64_t nextHandle_ = 1;
  FlatU64Map<ObjectRecord> objects_;  // by handle
  std::unordered_map<ConnectionId, Participant> participants_;
  // Who is linked to what, ordered by handle to find an object's watchers.
  std::set<std::pair<uint64_t, ConnectionId>> links_;
  std::unordered_map<uid_t, UidUsage> usage_;  // users holding nothing have no entry
  size_t references_ = 0;                      // every (connection, handle) entry with a count
  std::vector<uint64_t> unsettled_;
  std::vector<ObjectNotice> notices_;
};

}  // namespace quorvel::manager
