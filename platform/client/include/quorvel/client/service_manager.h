// The client side of the service manager: look services up by name and list
// them. Calls are synchronous on the caller's thread; one ServiceManager may be
// used from one thread at a time.
//
// The manager is reached at the Unix-domain socket named by the environment
// variable QUORVEL_SERVICE_MANAGER, or /run/quorvel/service-manager.sock when
// it is unset or empty.
//
// Connecting is bounded: a manager that does not accept the connection and
// answer its greeting within 2 seconds (one that is stopped, or stuck with a
// full queue of pending connections) counts as unreachable.
//
// Recovery after a restart: a ServiceManager whose connection is lost (the
// manager was stopped, killed or restarted) notices it on its next lookup or
// listing and connects again to the same path, once per call and within the
// same 2 seconds; no thread runs in the background. Objects looked up over the
// lost connection stay dead (their calls fail with kDeadObject): look the name
// up again for an object of the new manager.
#pragma once

#include <cstddef>

#include "quorvel/ipc/ibinder.h"
#include "quorvel/utils/export.h"
#include "quorvel/utils/ref_base.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"
#include "quorvel/utils/strong_pointer.h"
#include "quorvel/utils/vector.h"

namespace quorvel {

inline constexpr const char* kServiceManagerEnvironmentVariable = "QUORVEL_SERVICE_MANAGER";
inline constexpr const char* kDefaultServiceManagerPath = "/run/quorvel/service-manager.sock";

// A registered name with the object it maps to, as listNamedObjects() gives them.
struct ListedService {
  String16 name;
  sp<IBinder> object;  // null when the name was gone by the time it was looked up
};

class QUORVEL_EXPORT ServiceManager : public RefBase {
 public:
  // The object registered under name, or null when there is none (answered at
  // once, never waiting for a later registration) or the manager is gone.
  virtual sp<IBinder> lookupService(const String16& name) = 0;
  // All registered names, sorted by code units; empty when the manager is gone.
  virtual Vector<String16> listServiceNames() = 0;
  // All registered names, sorted the same way, each with its object as
  // lookupService() gives it, into *out (emptied first; left empty when the
  // listing fails). kOk for a listing had in full, an empty registry
  // included; otherwise why it failed: kDeadObject (the manager is gone or
  // went during the listing), kTimedOut (it stopped answering),
  // kMalformedMessage (pages that do not follow on from each other),
  // kLimitReached (more than kMaxListedNames names or kMaxListedNameBytes),
  // or a status the manager answered. This version lists the names, then
  // looks each one up, and cannot tell a failed listing from an empty one;
  // the manager's client receives the objects with the names, in the same
  // replies, when the manager offers that (no round trip per name).
  [[nodiscard]] virtual StatusCode listNamedObjects(Vector<ListedService>* out);
  // As above, for callers that need no reason: empty when the listing failed.
  Vector<ListedService> listNamedObjects();

  // A client that holds objects of its own in other processes' hands (a
  // listener it passed to a service) or death watchers is called back
  // through its connection. Calls that arrive while it waits for a reply are
  // answered then, on the waiting thread; at other times an event loop
  // watches eventDescriptor() for reading (-1 when there is no connection;
  // do not read from or close it) and calls handleEvents(), which answers
  // what has fully arrived without waiting and returns kOk, or kDeadObject
  // once the connection is lost (its watchers are told kManagerGone). The
  // descriptor changes when the manager reconnects after a restart. Handlers
  // and watchers run on the calling thread.
  virtual int eventDescriptor() const { return -1; }
  [[nodiscard]] virtual StatusCode handleEvents() { return kDeadObject; }
};

// The most names a listing takes in, and the most bytes their names may hold
// (two per code unit, plus kListedNameOverheadBytes each): a peer that keeps
// paging beyond either is not a manager worth believing, and the listing ends
// with kLimitReached instead of growing without bound. Both stand well above
// what a manager holds by default (100000 names; at its longest, 255 code
// units, that is 53 MiB counted this way), so only a manager run with a far
// larger --max-names, or a hostile one, meets them.
inline constexpr size_t kMaxListedNames = size_t{1} << 20;
inline constexpr size_t kMaxListedNameBytes = size_t{96} << 20;
inline constexpr size_t kListedNameOverheadBytes = 40;

// The address above: the environment variable, else the default path.
QUORVEL_EXPORT const char* serviceManagerPath();

// Connects to the manager at path. Null when nothing answers there (missing
// socket, refused, permission denied, not a manager: at once, no retry) or
// when the manager does not answer within the 2-second greeting deadline.
QUORVEL_EXPORT sp<ServiceManager> connectServiceManager(const char* path);

// The process's connection to the manager at serviceManagerPath(), made on the
// first call that succeeds and shared afterwards; null when none is reachable
// (within the greeting deadline). The shared manager reconnects as described
// above, so a long-lived process keeps using the same object.
QUORVEL_EXPORT sp<ServiceManager> defaultServiceManager();

}  // namespace quorvel
