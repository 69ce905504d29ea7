// The service side of the runtime: a process implements objects by deriving
// from ServiceObject, registers them by name through a ServiceHost, and
// serves transactions until stopped.
//
//   class Greeter : public quorvel::ServiceObject {
//    public:
//     Greeter() : ServiceObject(quorvel::String16("demo.IGreeter")) {}
//     quorvel::StatusCode handleInvoke(uint32_t code, const quorvel::Parcel& request,
//                                      quorvel::Parcel* reply, uint32_t flags) override {
//       if (code != 1) return quorvel::kUnknownTransaction;
//       return reply->writeString16(quorvel::String16("hello"));
//     }
//   };
//
//   std::unique_ptr<quorvel::ServiceHost> host;
//   if (quorvel::ServiceHost::connect(quorvel::serviceManagerPath(), &host) != quorvel::kOk) ...
//   if (host->registerService(quorvel::String16("greeter"), quorvel::makeStrong<Greeter>()) ...
//   return host->serve() == quorvel::kOk ? 0 : 1;
//
// Who is calling: during a handler, callingIdentity() names the caller by
// the uid, gid and pid the manager took from the kernel (SO_PEERCRED) when
// the caller connected; a caller cannot choose them. For example, a service
// that lets anyone read but only root or its own user write:
//
//   quorvel::StatusCode handleInvoke(uint32_t code, const quorvel::Parcel& request,
//                                    quorvel::Parcel* reply, uint32_t flags) override {
//     const quorvel::CallerIdentity caller = callingIdentity();
//     if (code == kWrite && caller.uid != 0 && caller.uid != ::geteuid()) {
//       return quorvel::kPermissionDenied;
//     }
//     ...
//   }
//
// A ServiceHost is single-threaded: handlers run one at a time on the thread
// that called serve() or handleEvents(). stop() alone may be called from a
// signal handler. Calls that arrive together are answered together: their
// replies go out in one write once the last of them is answered (or before
// the handler of one of them makes a call itself), so a handler that takes
// long also delays the replies to the calls that arrived just before it.
//
// Objects travel: a handler may write any ServiceObject into its reply (a
// session for this caller, say) with Parcel::writeStrongBinder, and read
// the objects a request carries (a caller's listener) with readStrongBinder.
// An object written into a parcel is kept alive until no other process holds
// it, and is then told through remoteReferencesGone(). Calling an object
// from a handler waits for its reply on the same connection; a call that
// arrives meanwhile for one of this process's objects (the caller's object
// calling back, A to B to A) is answered at once, nested, on the same
// thread, so nothing deadlocks, and a handler may therefore run inside any
// call this thread makes.
//
// Who owns a name: the manager gives a name that a live service holds to
// nobody else unless the newcomer registers it with RegisterMode::kReplace and
// the manager lets its user own the name (without a policy file: root, or the
// holder's own user). The host that held it is told, forgets the name (it is
// not registered again after a reconnect) and reports it through
// ServiceHostOptions::nameLost; with no name left serve() returns
// kPermissionDenied.
//
// Recovery after a restart: by default serve() returns kDeadObject when the
// manager goes away (its names went with it). With OnManagerLoss::kReconnect
// serve() instead waits for a manager to answer at the same path again,
// trying at once, then after 50 ms, doubling the pause up to 1 s between
// attempts; each attempt takes at most the 2-second greeting deadline. Once
// connected it registers every name it held again, in the order they were
// first registered, and goes on serving. stop() ends the wait at once. A name
// the new manager refuses for a reason that may lift (kPermissionDenied:
// another service holds it meanwhile, or the manager keeps it for its former
// owner; kLimitReached) is kept and tried again while serving, after 50 ms,
// doubling the pause up to 1 s, until the manager takes it; stop() ends
// that too, and serving again goes on trying. Such a name is not lost: it is
// reported through nameRetrying and nameRegained, never nameLost, and serve()
// goes on while it waits even when it is the only name. Only a name taken
// over while connected (the manager's kNameLost), or refused for another
// reason, is given up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/export.h"
#include "quorvel/utils/ref_base.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"
#include "quorvel/utils/strong_pointer.h"

namespace quorvel {

// An object this process serves. Registered under a name, or written into a
// parcel (Parcel::writeStrongBinder), it answers calls from other processes;
// the library keeps it alive while the manager may route a call to it.
class QUORVEL_EXPORT ServiceObject : public IBinder {
 public:
  explicit ServiceObject(String16 interfaceToken);

  const String16& interfaceToken() const { return interfaceToken_; }

  // A call from this process runs the handler at once, on this thread, with
  // this process as the caller.
  [[nodiscard]] StatusCode invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) override;
  // Unique in the process, never reused.
  uint64_t localObjectId() const override { return id_; }
  StatusCode answerRemoteCall(uint32_t code, const Parcel& request, Parcel* reply, uint32_t flags,
                              const CallerIdentity& caller) override;
  // Override remoteReferencesGone() to learn when no other process holds a
  // reference to this object any more (each let it go, or closed its
  // connection): an object handed out for a session can end the session
  // there. A name's callers hold no reference, so it is not called for them.
  // It runs on the thread that serves the connection.

  // Handles every transaction except the interface query. The status is
  // passed back to the caller; the reply travels with it either way.
  virtual StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) = 0;

  // Answers the interface query (kQueryInterfaceCode): by default the token as
  // one 16-bit string item. Under an access policy any caller may send one
  // with an empty request; one with a request comes only from callers the
  // call rules allow.
  virtual StatusCode answerInterfaceQuery(const Parcel& request, Parcel* reply, uint32_t flags);

  // The caller of the transaction this thread is handling, readable from
  // handleInvoke() and answerInterfaceQuery() (and anything they call on the
  // same thread); kUnknownCaller anywhere else.
  static CallerIdentity callingIdentity();

 private:
  String16 interfaceToken_;
  const uint64_t id_;
};

// What registerService() does with a name another live service holds.
enum class RegisterMode {
  kPlain,    // leaves it to its holder (kPermissionDenied)
  kReplace,  // takes it over when the manager allows this user to own the name
};

// What serve() does when the connection to the manager is lost.
enum class OnManagerLoss {
  kStopServing,  // serve() returns kDeadObject: the program exits with its manager
  kReconnect,    // serve() waits for the manager to come back, as described above
};

struct ServiceHostOptions {
  OnManagerLoss onManagerLoss = OnManagerLoss::kStopServing;

  // The callbacks below run on the thread in serve() and must not call the
  // host (stop() excepted). Any of them may be empty.

  // The connection was lost and serve() begins to wait for the manager.
  std::function<void()> managerLost;
  // A new connection is up and every name still held is registered again.
  std::function<void()> managerBack;
  // A name this host registered is no longer its own, and status says why:
  // the place where a program learns of every name it gives up. While
  // connected, kPermissionDenied: another service took the name over with
  // RegisterMode::kReplace. After a reconnect, a refusal that cannot lift by
  // waiting (kBadValue, a malformed answer). A lost name is not tried again;
  // its object goes on serving under its other names.
  std::function<void(const String16& name, StatusCode status)> nameLost;
  // After a reconnect the manager refused to register the name again for a
  // reason that may lift (status: kPermissionDenied, kLimitReached); it is
  // tried again with growing pauses. Called once per name until it is back.
  std::function<void(const String16& name, StatusCode status)> nameRetrying;
  // A name reported through nameRetrying is registered again.
  std::function<void(const String16& name)> nameRegained;
};

class QUORVEL_EXPORT ServiceHost {
 public:
  // Bounds on the pause between attempts to reach a manager that went away.
  static constexpr std::chrono::milliseconds kFirstReconnectPause{50};
  static constexpr std::chrono::milliseconds kLongestReconnectPause{1000};
  // Bounds on the pause between attempts to register a refused name again.
  static constexpr std::chrono::milliseconds kFirstNameRetryPause{50};
  static constexpr std::chrono::milliseconds kLongestNameRetryPause{1000};

  // Connects to the manager at socketPath. kDeadObject when nothing answers
  // there, kTimedOut when it does not answer within the greeting deadline,
  // the manager's own status when it refuses the connection (kLimitReached at
  // its connection limit). Options as ServiceHostOptions' defaults.
  [[nodiscard]] static StatusCode connect(const char* socketPath,
                                          std::unique_ptr<ServiceHost>* host);
  [[nodiscard]] static StatusCode connect(const char* socketPath, ServiceHostOptions options,
                                          std::unique_ptr<ServiceHost>* host);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Registers object under name; one object may be registered under several
  // names, and a name this host holds may be registered again for another
  // object. Returns the manager's answer: kOk, kBadValue for an invalid name,
  // kPermissionDenied when another live service holds the name (any user's;
  // see RegisterMode), kLimitReached when this connection holds too many
  // names. kDeadObject when the connection is lost (the name is not kept for
  // a reconnect). The same as registerService(name, object, RegisterMode::kPlain).
  // Calls that arrive while it waits for the answer are answered after it;
  // beyond 1024 of them, 8 MiB or 256 descriptors, they get kLimitReached.
  [[nodiscard]] StatusCode registerService(const String16& name, const sp<ServiceObject>& object);
  // As above; with kReplace a name another live service holds is taken from
  // it when the manager allows this user to own the name (else
  // kPermissionDenied), and that service is told. kReplace asked of a manager
  // that cannot replace names (one older than the feature) gives kBadValue,
  // and nothing is sent.
  [[nodiscard]] StatusCode registerService(const String16& name, const sp<ServiceObject>& object,
                                           RegisterMode mode);

  // Gives up a name this host registered: the manager forgets it at once,
  // callers that look it up find nothing, and it is not registered again
  // after a reconnect. The object goes on serving under its other names, and
  // serve() goes on even when no name is left. Returns kOk (also while the
  // manager is away: the name went with it), kNameNotFound for a name this
  // host does not hold, kBadValue for an invalid name or a manager older than
  // the feature (the name is then kept and nothing is sent), kDeadObject when
  // the connection is lost on the way, kTimedOut when the manager did not
  // answer (the connection is then given up, and the name with it). The name
  // is forgotten whenever the call gets as far as asking. Like
  // registerService(), it may be called from a handler.
  [[nodiscard]] StatusCode unregisterService(const String16& name);

  // Gives up an object this host handed out in parcels (a session that
  // ended): the manager forgets it at once, other processes' calls to it fail
  // with kDeadObject, holders linked to it are told DeathReason::kObjectDropped,
  // and the host no longer keeps it alive for them. Names it is registered
  // under stay (give them up with unregisterService()). kOk; kBadValue for a
  // null object or a manager without objects; kDeadObject without a
  // connection. May be called from a handler.
  [[nodiscard]] StatusCode dropObject(const sp<ServiceObject>& object);

  // Serves transactions until stop() is called (returns kOk). When the
  // manager closes the connection: with kStopServing returns kDeadObject; with
  // kReconnect reconnects, and returns the last refusal's status only when
  // every name was given up (nothing is left to serve or wait for). Returns
  // kPermissionDenied as well when another service took over the last name
  // this host held. serve() may be called again after returning kOk; while
  // the manager is away it goes on waiting for it.
  [[nodiscard]] StatusCode serve();

  // Makes serve() return soon; async-signal-safe. For 10 ms after a call
  // serve() waits for the next one in a read of its socket, which a signal
  // ends at once (unless it lands just before the read begins) but stop()
  // from another thread only when those 10 ms are over.
  void stop();

  // For a program that runs an event loop of its own (poll, epoll, GLib)
  // instead of serve(): the descriptor becomes readable when the manager has
  // sent something; -1 while there is no connection. Watch it for reading
  // only, and do not read from or close it.
  int eventDescriptor() const;
  // Answers every transaction that has fully arrived and handles the rest of
  // what the manager sent, and returns once nothing more has arrived (under
  // steady traffic it goes on serving); a frame that has only partly arrived
  // is kept for the next call. registerService() and unregisterService() may
  // read frames ahead while they wait for their answer, which the descriptor
  // does not show: call handleEvents() after them. Names refused after a
  // reconnect are tried again from here once their pause is over, so a
  // program with such names calls it at least once a second. stop() is not
  // looked at. Returns kOk; kDeadObject once the connection is lost
  // (eventDescriptor() is then -1, and only serve() with
  // OnManagerLoss::kReconnect reconnects); like serve(), kPermissionDenied
  // when another service took over the last name this host held. Handlers
  // run on the calling thread.
  [[nodiscard]] StatusCode handleEvents();

 private:
  struct Impl;
  QUORVEL_INTERNAL explicit ServiceHost(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
