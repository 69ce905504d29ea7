// ManagerConnection: a process's connection to the service manager, shared by
// the ServiceManager object (or the ServiceHost) and every remote object
// obtained through it. Requests are synchronous: each is sent with a fresh
// serial and the caller waits for the reply carrying that serial. What the
// manager sends on its own while a caller waits is handled on the waiting
// thread: a call to one of this process's objects is answered at once,
// nested (so a service may call back the caller's own object during its
// call), and death notices and released objects are noted. Frames carrying
// another serial are kept for the request or batch waiting for them, or
// dropped. Once the manager is gone, or failed to answer a request in time,
// the connection stays dead and every request fails at once with kDeadObject.
// Reference counted; used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/flat_u64_map.h"
#include "client/object_book.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/utils/ref_base.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/strong_pointer.h"
#include "wire/frame_channel.h"
#include "wire/manager_socket.h"
#include "wire/wire_format.h"

namespace quorvel {

// How much longer than the manager a client waits for a reply: the manager
// answers kTimedOut itself when a service is slow, so this only fires when the
// manager itself is stuck.
inline constexpr std::chrono::milliseconds kClientTimeoutMargin{5000};

// The reply to a kTransaction: the frame's fields up to the parcel, and the
// parcel, whose bytes follow them on the wire.
struct TransactionAnswer {
  std::vector<uint8_t> head;
  Parcel reply;
  std::vector<int> descriptors;  // the reply's, held by it, passed with the frame
};

class ManagerConnection : public RefBase {
 public:
  // Connects to the manager at path and greets it (as a peer of objects,
  // or, when the manager is older than that, as a client of version 2);
  // null when that fails.
  static sp<ManagerConnection> open(const char* path);
  // A connection over a channel already greeted with `version`, whose next
  // request takes nextSerial.
  static sp<ManagerConnection> adopt(std::unique_ptr<FrameChannel> channel,
                                     const ManagerGreeting& greeting, uint32_t version,
                                     uint32_t nextSerial);
  ~ManagerConnection() override;

  // Sends a request built by fill() on a writer of the given kind and waits
  // for the reply of replyKind with the same serial. kDeadObject when the
  // connection is or becomes dead, kTimedOut when no reply came in time (the
  // connection is dead after that: the manager itself is stuck),
  // kMessageTooLarge when the request does not fit a frame (nothing is sent).
  template <typename Fill>
  [[nodiscard]] StatusCode request(wire::FrameKind kind, wire::FrameKind replyKind, Fill fill,
                                   Frame* reply) {
    const uint32_t serial = nextSerial_++;
    wire::FrameWriter writer(kind, serial);
    fill(writer);
    std::vector<uint8_t> frame;
    if (writer.finish(&frame) != kOk) return kMessageTooLarge;
    return exchange(frame, serial, replyKind, reply);
  }

  bool dead() const { return channel_ == nullptr; }
  FrameChannel* channel() const { return channel_.get(); }
  uint32_t newSerial() { return nextSerial_++; }
  // Whether parcels may carry objects both ways on this connection.
  bool carriesObjects() const { return carriesObjects_; }
  // The descriptors to pass with a parcel, one per descriptor item, into
  // *descriptors. kBadValue when it has descriptor items this connection
  // cannot pass (the manager does not carry them, or the parcel holds no
  // descriptor for one), kMessageTooLarge for more than a frame carries.
  [[nodiscard]] StatusCode descriptorsToPass(const Parcel& parcel,
                                             std::vector<int>* descriptors) const;

  // Calls the object behind handle. As IBinder::invoke; kBadValue when the
  // request carries an object of this process and the manager cannot carry
  // objects (nothing is sent).
  [[nodiscard]] StatusCode invokeHandle(uint64_t handle, uint32_t code, const Parcel& request,
                                        Parcel* reply, uint32_t flags);
  // Reads a kInvokeReply payload into *reply (when not null), with the
  // objects behind its items, and returns the service's status, or
  // kMalformedMessage when the payload is damaged.
  // The parcel's bytes are taken from the frame, not copied.
  StatusCode readInvokeReply(Frame& frame, Parcel* reply);
  // The remote object for a handle: one object per handle while any holds it.
  sp<IBinder> proxyFor(uint64_t handle, bool counted);
  // Called by a remote object as it goes: gives back its references.
  void proxyGone(uint64_t handle);
  StatusCode watchDeath(uint64_t handle, const sp<DeathWatcher>& watcher);
  StatusCode unwatchDeath(uint64_t handle, const sp<DeathWatcher>& watcher);
  ObjectBook& book() { return book_; }
  // Tells the manager to forget one of this process's objects (its holders'
  // calls fail, linked holders are told); the manager's kObjectUnreferenced
  // that follows lets the book stop keeping it.
  // kBadValue when the manager cannot carry objects; kDeadObject when dead.
  StatusCode dropObject(uint64_t id);

  // The reply frame for a kTransaction: the addressed object of this
  // process answers it on the calling thread. A frame that cannot be read
  // is answered kMalformedMessage, an unknown object kDeadObject, and a reply
  // over the parcel limit (or carrying an object the manager cannot carry)
  // kMessageTooLarge or kBadValue with an empty parcel. The objects the
  // request and the reply carried go into *carried: the caller keeps them
  // until the reply is sent, as giving back a handle the reply carries
  // before the reply would leave the manager nothing to pass on.
  // The request's bytes are taken from the frame, not copied.
  TransactionAnswer answerTransaction(Frame& transaction, std::vector<sp<IBinder>>* carried);
  // Answers and sends the reply; kOk, or why the connection is lost. While
  // more calls have arrived already, the reply is held, to go out with
  // theirs (within a bound): every send of this connection, and every wait
  // for the manager, sends held replies first.
  StatusCode answerAndReply(Frame& transaction);
  // Sends the replies held; kOk, or why the connection is lost.
  StatusCode flushHeldReplies();
  // Handles a frame the manager sent on its own (a call to one of this
  // process's objects, a death notice, a released object, a lost name);
  // false for any other frame. A ServiceHost sees lost names through
  // onNameLost.
  bool handleUnsolicited(Frame& frame);
  std::function<void(const Frame&)> onNameLost;

  // For an event loop: the descriptor to watch for reading (-1 once dead),
  // and handling, without waiting, of whatever has fully arrived. kOk, or
  // kDeadObject once the connection is dead.
  int eventDescriptor() const { return channel_ == nullptr ? -1 : channel_->fd(); }
  [[nodiscard]] StatusCode handleEvents();
  // What the manager said in its greeting: the calls one connection may have
  // in flight (0 when it did not say) and its wire::kFeature... bits.
  uint32_t maxCallsInFlight() const { return maxCallsInFlight_; }
  bool hasFeature(uint32_t feature) const { return (features_ & feature) != 0; }

  // For requests kept in flight together (CallBatch): serials of their own,
  // frames sent as they are, and replies received as they come. A serial
  // taken here stays expected by its owner until forgetSerial(); its reply
  // is kept for that owner when a synchronous request() or another owner's
  // receiveExpected() reads it first, instead of being dropped as the answer
  // to a request given up on.
  uint32_t takeSerial(const void* owner);
  // Ends the connection for good: the manager broke the protocol or stopped
  // answering.
  void markDead();
  void forgetSerial(uint32_t serial);
  // Sends one or more finished frames, after any replies held. kDeadObject
  // or kTimedOut as request() (the connection is dead after either).
  [[nodiscard]] StatusCode sendFrames(const std::vector<uint8_t>& frames, Deadline deadline);
  // Sends one finished frame with the descriptors its header announces.
  [[nodiscard]] StatusCode sendFrameWithDescriptors(const std::vector<uint8_t>& frame,
                                                    const std::vector<int>& descriptors,
                                                    Deadline deadline);
  // The next reply to one of owner's serials: kGotFrame, kDeadlinePassed
  // (the connection stays usable), or kPeerClosed once the connection is or
  // becomes dead. Frames nobody expects are dropped.
  [[nodiscard]] ReceiveResult receiveExpected(const void* owner, Frame* frame, Deadline deadline);
  // How long a request waits for its reply: the manager's call timeout, as it
  // advertised it but never beyond wire::kMaxCallTimeoutMs, plus a margin.
  std::chrono::milliseconds replyTimeout() const { return replyTimeout_; }

 private:
  ManagerConnection(std::unique_ptr<FrameChannel> channel, const ManagerGreeting& greeting,
                    uint32_t version, uint32_t nextSerial);

  void sendBestEffort(const std::vector<uint8_t>& frame);
  // Sends a frame, ended by parcel's bytes when one is given, with the
  // descriptors its header announces, after any replies held.
  StatusCode sendOut(const std::vector<uint8_t>& frame, Deadline deadline,
                     const Parcel* parcel = nullptr, const std::vector<int>& descriptors = {});

  // Sends frame and waits for its reply. A parcel given ends the frame: its
  // bytes are sent after frame's, and the objects it carries are counted
  // once it is out.
  StatusCode exchange(const std::vector<uint8_t>& frame, uint32_t serial, wire::FrameKind replyKind,
                      Frame* reply, const Parcel* parcel = nullptr,
                      const std::vector<int>& descriptors = {});
  StatusCode awaitReply(uint32_t serial, wire::FrameKind replyKind, Deadline deadline,
                        Frame* reply);
  ReceiveResult receiveExpectedFrame(const void* owner, Frame* frame, Deadline deadline);
  StatusCode awaitExpected(uint32_t serial, wire::FrameKind replyKind, Deadline deadline,
                           Frame* reply);
  sp<IBinder> makeProxy(uint64_t handle);

  std::unique_ptr<FrameChannel> channel_;  // null once the connection is dead
  std::vector<uint8_t> heldReplies_;       // whole reply frames not sent yet
  std::chrono::milliseconds replyTimeout_;
  uint32_t maxCallsInFlight_;
  uint32_t features_;
  uint32_t nextSerial_;
  // Keeps a reply that reached the wrong reader for its owner; true when kept.
  bool park(Frame& frame);

  FlatU64Map<const void*> expected_;            // serials taken, with their owners
  std::unordered_map<uint32_t, Frame> parked_;  // at most one reply per expected serial
  // Serials of the synchronous requests waiting, innermost last: a call
  // nested in a wait may read an outer request's reply, and keeps it.
  std::vector<uint32_t> waiting_;
  bool carriesObjects_ = false;
  bool carriesDescriptors_ = false;
  ObjectBook book_;
};

}  // namespace quorvel
