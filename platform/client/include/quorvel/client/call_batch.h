// CallBatch: many calls kept in flight together on a process's connection to
// the service manager, instead of one round trip after another. The batch
// owns its calls' requests and replies; it borrows the connection of the
// objects it is given. Not thread-safe: use it on the thread that uses those
// objects, like the objects themselves.
//
// Calls are numbered 0, 1, 2... in the order they are added. Calls on objects
// obtained from a ServiceManager go out in that order as soon as the window
// has room (the first time the batch is asked about any call, then each time
// a reply frees a slot), all pending ones in one write; their replies are
// matched to the calls by serial and may come back in any order. Calls on any
// other IBinder (a local object, or an object of another manager connection)
// are made one at a time, synchronously, when their outcome is first waited
// for.
//
// The window stays within what the manager allows one connection in flight.
// When the manager refuses a call only because of a limit that lifts (too
// many calls in flight, a service that is not reading its calls), the call is
// sent again later, after the batch's other calls have made room or after a
// short pause, and never reported as the service's answer; it is reported as
// kLimitReached only once the refusals have lasted as long as a reply may take
// (the manager's call timeout plus a margin). A manager too old to tell such
// a refusal apart answers kLimitReached like any status, as for invoke().
// A refused one-way call is not sent again while a later one-way call to its
// object is in flight, and is reported as kLimitReached once the manager
// answered such a later call other than by refusing it: the one-way calls
// the batch sends through the manager never overtake one another. (A call
// whose request carries objects is made on its own, when it is waited for.)
//
// Memory: a reply is held from its arrival until take() hands it over (wait()
// leaves it held). The batch keeps the replies held, and those the calls in
// flight may bring, within kReplyBudgetBytes: each call in flight is counted
// as large as the largest reply seen so far, the calls in flight together
// within half the budget, and fewer calls are sent while the budget has no
// room for that, down to one at a time once the replies held fill it. Replies
// show their sizes as they come: four calls go out first and one more for
// each reply, unless nothing has come back for 50 ms (the services are then
// slow rather than large, and the whole window goes out). Only calls already
// in flight when a larger reply arrives can go past the budget; a caller that
// takes each reply once done with it holds about the budget at most from then
// on, whatever the services answer.
//
// The manager queues replies for a connection only up to a bound: a reply it
// has no room for, because the caller has left too many unread, is answered
// kLimitReached instead (the service has run the call). Within the budget
// above a caller that goes on reading does not meet it, unless its services
// are both slow and large or several batches share its connection.
//
// Synchronous calls (IBinder::invoke, ServiceManager::lookupService) on the
// same connection may be made while a batch has calls in flight: replies
// arriving for the batch meanwhile are kept for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/export.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/strong_pointer.h"

namespace quorvel {

class QUORVEL_EXPORT CallBatch {
 public:
  // At most this many calls in flight unless the constructor is told
  // otherwise; a hung service then holds at most this many calls up for one
  // call timeout, not one timeout each.
  static constexpr size_t kDefaultWindow = 256;
  // The reply bytes a batch aims to hold at once (see Memory above): room for
  // the default window of replies up to 32 KiB each, or eight of the largest.
  static constexpr size_t kReplyBudgetBytes = size_t{8} << 20;

  // window: the most calls in flight at once (at least 1 is used); the
  // manager's own per-connection cap lowers it further.
  explicit CallBatch(size_t window = kDefaultWindow);
  // Calls still in flight are abandoned: their replies, when they come, are
  // dropped.
  ~CallBatch();
  CallBatch(const CallBatch&) = delete;
  CallBatch& operator=(const CallBatch&) = delete;

  // Adds a call of code with request and flags on target and returns its
  // number. A null target sends nothing: its outcome is kDeadObject at once.
  size_t add(sp<IBinder> target, uint32_t code, const Parcel& request, uint32_t flags);

  size_t size() const;

  // Whether call's outcome is known now. Sends what the window allows and
  // reads the replies that have already arrived, but never waits; false for
  // a call made synchronously that has not been waited for yet, and for an
  // unknown number.
  bool done(size_t call);

  // Waits for call's outcome and returns it as IBinder::invoke would: on kOk
  // *reply (when not null) holds the service's reply; on failure what arrived,
  // usually nothing. kBadValue for an unknown number. May be asked again; the
  // same outcome is given.
  [[nodiscard]] StatusCode wait(size_t call, Parcel* reply);

  // As wait(), but hands the reply over to *reply (dropped when reply is
  // null) and stops counting it against the budget: afterwards wait() and
  // take() give the same status with an empty reply.
  [[nodiscard]] StatusCode take(size_t call, Parcel* reply);

 private:
  class Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace quorvel
