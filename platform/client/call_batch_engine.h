// CallBatch::Engine: the state behind a CallBatch (see quorvel/client/call_batch.h)
// — every call with its outcome, the window of calls in flight on the
// manager connection, the calls waiting for room and the pause after a
// refusal. Owns its calls; shares the connection with the objects it came
// from. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "base/flat_u64_map.h"
#include "base/stable_vector.h"
#include "client/manager_connection.h"
#include "quorvel/client/call_batch.h"

namespace quorvel {

// Hidden although CallBatch is exported: it is no part of the library's interface.
class __attribute__((visibility("hidden"))) CallBatch::Engine {
 public:
  explicit Engine(size_t window) : requestedWindow_(window == 0 ? 1 : window) {}
  ~Engine();

  size_t add(sp<IBinder> target, uint32_t code, const Parcel& request, uint32_t flags);
  size_t size() const { return calls_.size(); }
  bool done(size_t call);
  StatusCode wait(size_t call, Parcel* reply);
  StatusCode take(size_t call, Parcel* reply);

 private:
  enum class State : uint8_t { kQueued, kInFlight, kDone, kDirect };
  // A batch may hold many thousands of calls at once, each touched when it
  // is added, sent, answered and waited for: kept small, they cost fewer
  // fresh pages and cache lines. So a plain request or reply is kept as its
  // encoded bytes, and only the others as a whole parcel.
  struct Call {
    sp<IBinder> target;
    uint64_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    State state = State::kQueued;
    StatusCode status = kOk;
    uint32_t replyBytes = 0;  // what the reply counts towards heldBytes_ until taken
    Deadline replyDue;        // when the manager has surely answered the send in flight
    Deadline giveUpAt;        // refusals are retried until then (set on the first send)
    // The request until it is done: as its bytes when keptAsBytes() and the
    // call goes through the batch's connection, else as a parcel.
    std::vector<uint8_t> requestBytes;
    std::unique_ptr<Parcel> requestParcel;
    // The reply: as its bytes when keptAsBytes() (none for an empty or
    // one-way reply), else, or when the call went direct, as a parcel.
    std::vector<uint8_t> replyData;
    std::unique_ptr<Parcel> replyParcel;
  };

  // Takes the connection of target when the batch has none yet; true when
  // target's calls can travel through the batch's connection.
  bool adoptConnection(const sp<IBinder>& target, uint64_t* handle);
  // Sends queued calls while the window has room and no pause is on.
  void fillWindow();
  // Waits until deadline for one reply, handles it and every one already
  // received. False when nothing came before the deadline.
  bool receiveReplies(Deadline deadline);
  void handleReply(Frame& frame);
  void refused(Call& call, size_t index);
  // One-way calls to one object arrive in the order they were added. A
  // refused one sent again could arrive after a later one already sent: it
  // is not sent again while a later one-way call to its object is in flight,
  // and is given up (kLimitReached) once such a call was answered other than
  // by a refusal.
  bool isOneWayTo(size_t index, uint64_t handle) const;
  bool laterOneWayInFlight(size_t index) const;
  void giveUpOvertaken(size_t taken);
  // The connection is gone or stuck: every call not done gets status.
  void failAll(StatusCode inFlightStatus);
  void finish(Call& call, StatusCode status);
  // Whether a request or reply is kept as its bytes: one without objects,
  // descriptors or damage, which is read again from them as the same
  // parcel, and below the size whose buffers go back to the buffer pool.
  static bool keptAsBytes(const Parcel& parcel);
  // Keeps the reply just read into scratchReply_ with the call.
  void keepReply(Call& call);
  // Counts call's reply, just arrived in a frame of payloadBytes, as held.
  void hold(Call& call, size_t payloadBytes);
  // A copy of the call's reply, or the reply itself (the call's is emptied).
  static void copyReply(const Call& call, Parcel* reply);
  static void moveReply(Call& call, Parcel* reply);
  // The most calls that may be in flight now: a few at first, one more per
  // reply seen (all of the window once replies stall), lowered so that the
  // replies held and those in flight, each as large as the largest seen,
  // stay within kReplyBudgetBytes (those in flight within half of it);
  // never below one.
  size_t budgetedWindow() const;
  // How long wait() may block: until the oldest call in flight is due, or the
  // pause ends when calls are waiting to be sent.
  Deadline nextWake() const;
  void noteSent(uint32_t serial, size_t index);
  void noteAnswered(uint32_t serial);
  // The call in flight that was sent first, which is due first; null when none.
  const Call* oldestInFlight() const;
  // True when calls were sent and nothing has come back for a while.
  bool stalled() const;
  size_t nextToSend();

  size_t requestedWindow_;
  size_t window_ = 1;
  sp<ManagerConnection> connection_;
  const IBinder* lastAdopted_ = nullptr;  // the last target adopted, and its handle
  uint64_t lastAdoptedHandle_ = 0;
  StableVector<Call> calls_;  // grows without moving the calls already held
  size_t cursor_ = 0;         // calls before it were sent at least once
  std::set<size_t> retries_;  // refused calls, sent again lowest first
  // The calls in flight by serial, and their serials in the order sent,
  // whose first is always in flight: those answered behind it are dropped
  // when they reach the front, or all at once when they come to outnumber
  // the calls in flight.
  FlatU64Map<size_t> inFlight_;
  std::deque<uint32_t> sentOrder_;
  Deadline pauseUntil_ = Deadline::min();  // after a refusal, nothing is sent before
  // The first send or the latest reply; max until a call is sent.
  Deadline lastProgress_ = Deadline::max();
  size_t repliesSeen_ = 0;
  std::chrono::milliseconds pause_{1};
  size_t heldBytes_ = 0;           // replies arrived and not yet taken
  size_t largestReply_ = 0;        // the largest reply frame seen; 0 before the first
  std::vector<uint8_t> outgoing_;  // the calls of one fill, written together
  Parcel scratchReply_;            // each reply is read here first
};

}  // namespace quorvel
