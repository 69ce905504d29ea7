// CallForwarder: carries calls between callers and the services that own the
// objects. A caller's kInvoke goes to the object's owner as a kTransaction
// with a serial the daemon picks; the owner's kTransactionReply comes back to
// the caller as its kInvokeReply, status and reply parcel passed on as they
// came but for the objects in them, which are translated for their receiver
// (parcel_translation.h). Each call in flight is remembered until its reply, its deadline, or
// the end of its owner or caller. Owned by the dispatcher; not thread-safe.
//
// Why calls travel through the daemon instead of over a direct connection
// between caller and service: the daemon is then the one place where the
// registry's ownership rule holds (a handle only ever reaches the connection
// that registered it, and an unnamed object only its owner and holders), where every call gets a
// deadline and every caller a definite answer when a service hangs or dies, and where -v can show
// each call. A service also needs nothing but its one connection to the daemon: no listening socket
// of its own, no address to publish, no second set of peer checks. The cost is one extra hop per
// call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/flat_u64_map.h"
#include "quorvel/utils/status.h"
#include "service_manager/call_monitors.h"
#include "service_manager/daemon_defaults.h"
#include "service_manager/daemon_log.h"
#include "service_manager/held_descriptors.h"
#include "service_manager/intrusive_chain.h"
#include "service_manager/log_throttle.h"
#include "service_manager/object_table.h"
#include "service_manager/parcel_translation.h"
#include "service_manager/peer_transport.h"
#include "service_manager/registry.h"
#include "wire/wire_format.h"

namespace quorvel::manager {

using Clock = std::chrono::steady_clock;

struct CallLimits {
  std::chrono::milliseconds callTimeout{kDefaultCallTimeoutMs};
  size_t maxPendingPerCaller = 256;
  size_t maxPendingPerUid = kDefaultMaxCallsPerUid;  // every connection of one user but root
  // One-way calls are not waited for, so they count apart: per object and
  // per user (root has no per-user cap), until their service answers. A
  // user other than root may hold at most a quarter of an object's.
  size_t maxOneWayPerObject = kDefaultMaxOneWayPerObject;
  size_t maxOneWayPerUid = kDefaultMaxOneWayPerUid;
  // An owner with this many bytes queued for it and not yet read is busy: new
  // calls to it are refused instead of queued. Well below the transport's
  // per-peer cap, so that what callers send can never get a service dropped
  // for not reading (which would free its names for anyone to take).
  size_t busyOwnerQueuedBytes = 4 * 1024 * 1024;
  // The same, for all the bytes the daemon holds for the owner's user: well
  // below that user's quota, so callers cannot get its services dropped.
  size_t busyUserQueuedBytes = SIZE_MAX;
  // One user's share of one service: while the calls its connections have
  // waiting for the same owner hold this many bytes (their frames), its next
  // call to that owner is refused; below it a call of any size may go. So a
  // user flooding a shared service with large calls waits behind its own
  // calls while everyone else's go through. Root has no share.
  size_t ownerShareBytesPerUid = size_t{1} << 20;
  // A caller with this many bytes queued for it and not yet read gets no new
  // calls forwarded until it reads, so the replies it asks for cannot pile up.
  size_t callerBacklogBytes = SIZE_MAX;
  // A reply that would take the bytes queued for its caller past this is not
  // queued: the call is answered kLimitReached instead, and the caller keeps
  // its connection. Below the transport's per-peer cap by enough room for the
  // small frames that may still follow.
  size_t callerReplyRoomBytes = SIZE_MAX;
  // The same for all the bytes the daemon holds for the caller's user, below
  // that user's quota.
  size_t userReplyRoomBytes = SIZE_MAX;
};

// One kInvoke as the caller sent it; the parcel bytes belong to the frame
// being handled and are copied before the call returns, unless the frame's
// payload buffer is given: a large parcel then travels on in that buffer
// (which is taken), the fields before it rewritten in place.
struct InvokeRequest {
  uint64_t handle = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  const uint8_t* parcel = nullptr;
  size_t parcelSize = 0;
  std::vector<uint8_t>* buffer = nullptr;  // holds parcel, when given
  // What the frame carried; taken when the call goes on.
  HeldDescriptors* descriptors = nullptr;
};

// How a caller is told that a call was not forwarded because of a limit that
// lifts (its own calls in flight or unread replies, a busy owner, its user's
// share of the owner): kFinal answers kInvokeReply
// with kLimitReached, as to a kInvoke; kRetryable answers kInvokeRefused, so
// the caller can tell the refusal from a service's own kLimitReached and send
// the call again.
enum class RefusalStyle { kFinal, kRetryable };

class CallForwarder {
 public:
  // The monitors get a copy of every call and answer while any is attached.
  CallForwarder(ObjectTable& objects, DescriptorAccount& descriptors, PeerTransport& transport,
                DaemonLog& log, LogThrottle& throttle, CallMonitors& monitors, CallLimits limits)
      : objects_(objects),
        descriptors_(descriptors),
        transport_(transport),
        monitors_(monitors),
        log_(log),
        throttle_(throttle),
        limits_(limits) {
    // Room for every record kept, so that keeping one (on the way out of
    // finish()) never allocates.
    spareCalls_.reserve(kSpareCallRecords);
  }

  // A one-way call (kOneWayCall in its flags) is answered kOk as soon as it
  // is forwarded; its service's reply is dropped. Otherwise the same.
  // Forwards the call, or answers the caller at once: kDeadObject for a handle
  // that is unknown or whose object is gone, or an unnamed object the caller
  // neither owns nor holds a reference to; kBadValue for an object in the
  // parcel it may not pass; kLimitReached when the owner's user has no room
  // for the references the parcel would give it, beyond the
  // caller's cap of calls in flight (its connection's or its user's), while
  // the caller leaves its replies unread, when the owner is busy or when the
  // caller's user already has its share of the owner waiting,
  // kMessageTooLarge for an oversized parcel; kMalformedMessage when the
  // descriptors sent are not one for each descriptor item of the parcel;
  // kBadValue for descriptors to an owner whose library cannot take them;
  // kLimitReached for descriptors refused for the caller's user's quota.
  void invoke(ConnectionId caller, const PeerIdentity& callerIdentity, uint32_t callerSerial,
              const InvokeRequest& request, Clock::time_point now,
              RefusalStyle refusals = RefusalStyle::kFinal);

  // An owner's answer to the kTransaction with this serial. A reply nobody
  // waits for (timed out, caller gone, or never asked) is dropped; one its
  // caller has no room for, or whose objects its user has no references
  // left for, is answered kLimitReached; one with an object the owner may
  // not pass, kBadValue.
  // As with a call, a large reply parcel travels on in its frame's payload
  // buffer when that is given (and holds it).
  // Its descriptors go along (kMalformedMessage to the caller when they
  // do not match the parcel, kBadValue when the caller cannot take them).
  void reply(ConnectionId owner, uint32_t serial, StatusCode status, const uint8_t* parcel,
             size_t parcelSize, std::vector<uint8_t>* buffer = nullptr,
             HeldDescriptors* descriptors = nullptr);

  // The connection is gone: calls it owned fail with kDeadObject at once;
  // calls it made are forgotten, so their replies are dropped. Costs in
  // proportion to the connection's own calls, not to every call in flight.
  void peerGone(ConnectionId connection);
  // The protocol version the connection greeted with: the calls it owns go to
  // it in that version's kTransaction (kLegacyProtocolVersion: without the
  // caller fields).
  void notePeerVersion(ConnectionId connection, uint32_t version) {
    if (version == wire::kLegacyProtocolVersion) {
      legacyPeers_.insert(connection);
    } else {
      legacyPeers_.erase(connection);
    }
  }
  // True while the connection has calls in flight, made or owned.
  bool involvedInCalls(ConnectionId connection) const;

  // Answers kTimedOut to every call whose deadline is not after now.
  void expire(Clock::time_point now);

  std::optional<Clock::time_point> nextDeadline() const;
  size_t callsInFlight() const { return calls_.size(); }

 private:
  struct PendingCall {
    ConnectionId caller = 0;
    uint32_t callerSerial = 0;
    pid_t callerPid = 0;
    uid_t callerUid = 0;
    ConnectionId owner = 0;
    uint64_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    bool oneWay = false;    // its caller was answered when it was forwarded
    size_t frameBytes = 0;  // counted in its user's share of the owner
    Clock::time_point deadline;
    std::unique_ptr<WatchedCall> watched;  // null unless a monitor watches it
    uint32_t serial = 0;                   // sent to the owner
    // Its places in its caller's calls (not for a one-way call), its owner's
    // calls, and all calls by deadline.
    ChainLinks<PendingCall> ofCaller{};
    ChainLinks<PendingCall> ofOwner{};
    ChainLinks<PendingCall> byDeadline{};
  };
  using CallerChain = IntrusiveChain<PendingCall, &PendingCall::ofCaller>;
  using OwnerChain = IntrusiveChain<PendingCall, &PendingCall::ofOwner>;
  using DeadlineChain = IntrusiveChain<PendingCall, &PendingCall::byDeadline>;
  // One user's part of something counted per owner or per object.
  struct UserShareKey {
    uint64_t of;  // an owner's connection, or an object's handle
    uid_t uid;
    bool operator==(const UserShareKey&) const = default;
  };
  struct UserShareHash {
    size_t operator()(const UserShareKey& key) const {
      return std::hash<uint64_t>()(key.of) * 31 + key.uid;
    }
  };

  // kOk when the call may go to its owner (*target), else the refusal.
  StatusCode admit(ConnectionId caller, const PeerIdentity& callerIdentity,
                   const InvokeRequest& request, Clock::time_point now, ObjectAddress* target);
  size_t callsOf(ConnectionId caller) const;
  // kOk, or kLimitReached when a one-way call would exceed its object's or
  // its user's count of one-way calls in flight.
  StatusCode admitOneWay(const PeerIdentity& callerIdentity, uint64_t handle) const;
  bool ownerIsBusy(ConnectionId owner, size_t frameBytes) const;
  // kOk when the frame's descriptors (none for null) match the parcel's
  // descriptor items and its receiver's library can take them; kLimitReached
  // when some were refused for the sender's quota.
  StatusCode checkDescriptors(const HeldDescriptors* descriptors, const ParcelTranslation& parcel,
                              ConnectionId receiver) const;
  // Moves the charge of the frame's descriptors (none for null) from their
  // sender's user to the user of the connection they are queued for, who
  // holds them until it reads them; false, with the charge given back, when
  // that user has no room (the frame is then refused for them).
  bool chargeToReceiver(HeldDescriptors* descriptors, ConnectionId receiver, Clock::time_point now);
  // Queues the frame for the connection, with the descriptors when there are any.
  void send(ConnectionId connection, SplitFrame frame, HeldDescriptors* descriptors);
  // Whether a reply frame of frameBytes fits beside what is queued for the
  // caller and held for its user.
  bool callerHasRoom(ConnectionId caller, size_t frameBytes) const;
  // kOk, or kLimitReached when the caller's user already has its share of
  // the owner waiting (logged, rate-limited).
  StatusCode checkOwnerShare(const PeerIdentity& callerIdentity, ConnectionId owner,
                             Clock::time_point now);
  // Logs once per busy episode of the owner; the episode ends when a call
  // reaches it with nothing queued for it, or when it is gone.
  void noteBusyOwner(ConnectionId owner, const PeerIdentity& callerIdentity);
  PendingCall* findCall(uint32_t serial) const { return findOwned(calls_, serial); }
  // A user as a key of a flat table, where 0 is no key: root is 1.
  static uint64_t uidKey(uid_t uid) { return uint64_t{uid} + 1; }
  // Takes the call off its chains and counts, before it leaves calls_.
  void unchain(PendingCall& call);
  // A record for a new call: a finished call's, or a new one.
  std::unique_ptr<PendingCall> takeCallRecord(PendingCall&& made);
  // Keeps a finished call's record for the next call while there is room.
  void keepCallRecord(std::unique_ptr<PendingCall> call);
  // The kTransaction for an admitted call, its objects delivered to the
  // owner; kLimitReached (nothing to send) when the owner's user has no
  // room for the references.
  StatusCode buildTransaction(const PeerIdentity& callerIdentity, const InvokeRequest& request,
                              const ObjectAddress& target, ParcelTranslation& objects,
                              uint32_t serial, SplitFrame* frame);
  // A copy of the call for the monitors, with every object as a handle.
  std::unique_ptr<WatchedCall> watch(const PeerIdentity& callerIdentity,
                                     const InvokeRequest& request,
                                     const ParcelTranslation& objects);
  uint32_t takeSerial();
  void answerCaller(ConnectionId caller, uint32_t callerSerial, StatusCode status,
                    const uint8_t* parcel, size_t parcelSize,
                    std::vector<uint8_t>* buffer = nullptr, HeldDescriptors* descriptors = nullptr);
  void refuseCaller(ConnectionId caller, uint32_t callerSerial, StatusCode status);
  // Forgets the call, answers its caller and logs it under -v.
  void finish(uint32_t serial, StatusCode status, const uint8_t* parcel, size_t parcelSize,
              ParcelTranslation* objects = nullptr, std::vector<uint8_t>* buffer = nullptr,
              HeldDescriptors* descriptors = nullptr);
  void logCall(pid_t callerPid, const InvokeRequest& request, StatusCode status);

  ObjectTable& objects_;
  DescriptorAccount& descriptors_;
  std::unordered_set<ConnectionId> legacyPeers_;
  PeerTransport& transport_;
  CallMonitors& monitors_;
  DaemonLog& log_;
  LogThrottle& throttle_;
  CallLimits limits_;
  uint32_t nextSerial_ = 1;
  // By the serial sent to the owner; each call on the heap, so that it stays
  // where it is while it is chained.
  FlatU64Map<std::unique_ptr<PendingCall>> calls_;
  // Records of finished calls, so that calls in flight by the hundred do not
  // each take a trip through malloc's bins; at most kSpareCallRecords.
  static constexpr size_t kSpareCallRecords = 128;
  std::vector<std::unique_ptr<PendingCall>> spareCalls_;
  // Every call, earliest deadline first: calls share one timeout, so a new
  // call's deadline is the latest (lifted to the last one's when the clock
  // read for it was a little older).
  DeadlineChain deadlines_;
  // Each connection's calls, as caller and as owner, in the order they were
  // made; an entry lasts until the connection is gone. The call forwarder
  // looks these up several times a call: flat tables, where a node-based
  // map would divide by a prime for every lookup.
  FlatU64Map<CallerChain> byCaller_;
  FlatU64Map<OwnerChain> byOwner_;
  FlatU64Map<size_t> callsByUid_;  // calls waited for, by uidKey()
  // One-way calls not yet answered by their service; no entry for none.
  std::unordered_map<uint64_t, size_t> oneWayByHandle_;
  std::unordered_map<uid_t, size_t> oneWayByUid_;
  // One user's share of an object's one-way calls, so that one user cannot
  // take all of an object's places.
  std::unordered_map<UserShareKey, size_t, UserShareHash> oneWayByHandleAndUid_;
  // Request bytes in flight per owner and calling user; no entry for none.
  std::unordered_map<UserShareKey, size_t, UserShareHash> shareBytes_;
  std::unordered_set<ConnectionId> busyOwners_;
};

}  // namespace quorvel::manager
