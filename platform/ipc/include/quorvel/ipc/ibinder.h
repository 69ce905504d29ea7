// IBinder: an object that answers transactions: a remote one, reached
// through the service manager, or one of the process's own (a ServiceObject).
// Operations are synchronous and run on the caller's thread; a remote object
// may be used from one thread at a time (with every other object of the same
// connection).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/export.h"
#include "quorvel/utils/ref_base.h"
#include "quorvel/utils/status.h"

namespace quorvel {

// The transaction that asks an object for its interface token: the ASCII
// codes of '_', 'N', 'T', 'F', '_' in the most significant byte. The request
// is empty; the reply holds the token as one 16-bit string item.
inline constexpr uint32_t kQueryInterfaceCode = 0x5F4E5446;

// The flags of invoke(). kOneWayCall: the caller does not wait for the
// service. invoke() returns once the service manager has taken the call
// (kOk), or refused it (kLimitReached when too many one-way calls wait for
// the object or for the caller's user); the service's reply is dropped and
// *reply stays empty. One-way calls to one object reach it in the order
// they were made. A call to an object of the caller's own process runs at
// once, as any call does. The other bits are reserved and must be 0.
inline constexpr uint32_t kOneWayCall = 1u << 0;

class IBinder;

// The caller of a transaction, from the kernel's peer credentials of its
// connection to the manager. kUnknownCaller outside a handler.
struct CallerIdentity {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;

  bool known() const { return pid != 0; }
};
inline constexpr CallerIdentity kUnknownCaller{};

// Why a remote object can no longer be reached.
enum class DeathReason : int32_t {
  kOwnerGone = 1,      // the process that owned it closed its connection or died
  kObjectDropped = 2,  // its owner gave it up (or its last name went, and nobody held it)
  kManagerGone = 3,    // the connection to the service manager broke
};

// Told once when an object it is linked to can no longer be reached.
class QUORVEL_EXPORT DeathWatcher : public RefBase {
 public:
  // Runs on the thread that serves the connection (handleEvents(), serve(),
  // or a call that was waiting for its reply); object is the one that died.
  virtual void objectDied(const sp<IBinder>& object, DeathReason reason) = 0;
};

class QUORVEL_EXPORT IBinder : public RefBase {
 public:
  // Sends one transaction and waits for its reply (for a one-way call,
  // see kOneWayCall, only until the manager has taken it). On kOk *reply holds the
  // service's reply; on failure it holds what arrived (usually nothing).
  // Returns the service's own status, or kDeadObject when the service is gone,
  // kTimedOut when it did not answer in time, kMessageTooLarge when the
  // request or reply exceeds the parcel limit or holds more than 64
  // descriptors (such a request is not sent), kMalformedMessage when the
  // reply could not be decoded (the items before the damage are kept). reply may point
  // at request: the request goes out as it was, and the parcel then holds the
  // reply.
  [[nodiscard]] virtual StatusCode invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                          uint32_t flags) = 0;

  // The handle written for this object in a parcel; 0 for local objects.
  virtual uint64_t handle() const { return 0; }
  // For an object of this process: the id it is written under, never 0;
  // 0 for remote objects.
  virtual uint64_t localObjectId() const { return 0; }

  // Asks to be told, once, when this remote object can no longer be reached
  // (the notice comes without a call, while the connection is served). kOk;
  // kDeadObject when it is gone already (the watcher is not called);
  // kLimitReached past the manager's quota of links; kBadValue for a null
  // watcher, a local object, or a manager without objects. Linking the
  // same watcher twice links it once.
  [[nodiscard]] virtual StatusCode watchDeath(const sp<DeathWatcher>& watcher);
  // kOk once the watcher will not be called; kNameNotFound when it was not linked.
  [[nodiscard]] virtual StatusCode unwatchDeath(const sp<DeathWatcher>& watcher);

  // For objects of this process, called by the library: answers a
  // transaction another process sent through the manager (by default
  // kUnknownTransaction), and tells the object that no other process holds a
  // reference to it any more (by default nothing).
  virtual StatusCode answerRemoteCall(uint32_t code, const Parcel& request, Parcel* reply,
                                      uint32_t flags, const CallerIdentity& caller);
  virtual void remoteReferencesGone() {}
};

}  // namespace quorvel
