// EventLoop: the daemon's single thread. One epoll set watches the listening
// socket, the stop signals and every peer; all sockets are non-blocking, so a
// peer that stops reading or writing holds up nobody. Bytes read go to the
// dispatcher; frames the dispatcher sends wait in a per-peer queue whose size
// is capped (a peer that lets it fill is dropped). Connections and the bytes
// held for them (queued, or written through a widened send buffer and not yet
// read) count against their user's quotas (uid_quotas.h); the loop sleeps
// until the dispatcher's next deadline, on a timer set only when a deadline
// comes before the one it is set for (wake_timer.h). Owns the dispatcher and
// every peer socket; borrows the listening socket, the signal descriptor and
// the log, which must outlive it. Not thread-safe.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/flat_u64_map.h"
#include "base/unique_fd.h"
#include "service_manager/daemon_log.h"
#include "service_manager/dispatcher.h"
#include "service_manager/frame_buffer_cache.h"
#include "service_manager/log_throttle.h"
#include "service_manager/memory_return.h"
#include "service_manager/outbox_frame.h"
#include "service_manager/peer_transport.h"
#include "service_manager/send_buffer.h"
#include "service_manager/uid_quotas.h"
#include "service_manager/user_turns.h"
#include "service_manager/wake_timer.h"

namespace quorvel::manager {

struct LoopLimits {
  UidQuotaLimits quotas;
  // Several maximum frames, so one large reply never trips it.
  size_t maxQueuedBytesPerPeer = 8 * 1024 * 1024;
};

class EventLoop : public PeerTransport {
 public:
  // listenFd accepts peers; stopFd is a signalfd whose signals end run().
  EventLoop(int listenFd, int stopFd, const LoopLimits& loopLimits,
            const DispatcherLimits& dispatcherLimits, DaemonLog& log);
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves until a stop signal arrives; returns its number, or -1 (logged)
  // when the loop itself failed.
  int run();
  // Decides, for each signal read from stopFd, whether the loop goes on
  // serving (true: the signal was dealt with, e.g. SIGHUP reopened the log)
  // or run() returns it. Unset, every signal stops the loop.
  void onSignal(std::function<bool(int signalNumber)> keepServing) {
    keepServing_ = std::move(keepServing);
  }

  // Who may register, call and monitor from now on (see Dispatcher::setPolicy).
  void setPolicy(AccessPolicy policy) { dispatcher_.setPolicy(std::move(policy)); }
  // Reads the name record and keeps it from now on (Dispatcher::keepNameRecord).
  void keepNameRecord(const NameRecordSettings& settings) {
    dispatcher_.keepNameRecord(settings, Clock::now());
  }
  void saveNameRecord() { dispatcher_.saveNameRecord(); }

  void sendFrame(ConnectionId connection, std::vector<uint8_t> frame) override;
  void sendFrameWithDescriptors(ConnectionId connection, std::vector<uint8_t> frame,
                                HeldDescriptors descriptors) override;
  void sendSplitFrame(ConnectionId connection, SplitFrame frame,
                      HeldDescriptors descriptors) override;
  void sendFrameSoon(ConnectionId connection, std::vector<uint8_t> frame) override;
  void sendSharedFrameSoon(ConnectionId connection, SharedFrame frame) override;
  void closePeer(ConnectionId connection) override;
  std::vector<uint8_t> takeFrameBuffer(size_t size) override { return frameBuffers_.take(size); }
  bool isClosing(ConnectionId connection) const override;
  size_t queuedBytes(ConnectionId connection) const override;
  bool hasUnreadInput(ConnectionId connection) const override;
  size_t userQueuedBytes(ConnectionId connection) const override;
  void setOutputUncounted(ConnectionId connection) override;

 private:
  struct Peer {
    UniqueFd socket;
    PeerIdentity identity;
    std::deque<OutboxFrame> outbox;
    size_t outboxPeak = 0;   // the most frames queued since its blocks were freed
    size_t sentOfFirst = 0;  // bytes of outbox.front() already written
    size_t queuedBytes = 0;
    size_t bufferedInput = 0;  // as the dispatcher last reported it
    size_t countedBytes = 0;   // what its user's quota holds for it
    // Written through a widened send buffer and not yet read, beyond the
    // usual buffer: counted like its queue until the peer reads it.
    size_t heldInKernel = 0;
    SendBuffer sendBuffer;
    bool outputUncounted = false;  // its queue is bounded by the dispatcher, not the quota
    uint32_t watchedEvents = EPOLLIN;
    bool closing = false;
    bool flushHeld = false;  // queued while flushes were held; flushed after
    bool flushSoon = false;  // in flushSoon_: frames wait to go out in a batch
    bool turnDue = false;    // in dueTurns_: not read until its turn comes
    // The dispatcher holds input of the peer it has not handled yet. Its
    // answer after each turn, the only time that changes, so the loop need
    // not ask it again at every look at the peer.
    bool inputPending = false;
    // The loop has logged why it drops the peer, so the dispatcher must not
    // add a reason of its own.
    bool dropExplained = false;
  };

  Peer* findPeer(ConnectionId connection) const { return findOwned(peers_, connection); }
  bool watch(int fd, uint64_t token, uint32_t events, int operation);
  // Queues the frame unless the peer's queue is full (the peer is then dropped).
  bool enqueue(ConnectionId connection, Peer& peer, OutboxFrame&& frame);
  // Queues the frame and writes the peer's queue now, or after the frames
  // being dispatched.
  void queueNow(ConnectionId connection, OutboxFrame&& frame);
  // Queues a frame to go out with the peer's next batch.
  void enqueueSoon(ConnectionId connection, OutboxFrame&& frame);
  // Writes the peer's queue now, or after the frames being dispatched.
  void flushNowOrAfterDispatch(ConnectionId connection, Peer& peer);
  // Flushes the batches whose delay is over.
  void flushBatches(Clock::time_point now);
  void acceptPeers();
  void admit(UniqueFd socket);
  void refuseOverLimit(UniqueFd socket, const PeerIdentity& identity, ConnectionRefusal why);
  // Brings the user's byte count up to date with the peer's queues, and
  // drops the peer when it holds bytes while its user is over its quota.
  void settleBytes(ConnectionId connection, Peer& peer);
  // Refuses one waiting peer using the spare descriptor; false when none was taken.
  bool acceptWithoutDescriptors();
  void readFrom(ConnectionId connection, Peer& peer);
  // One read from the peer, its bytes dispatched; true when it filled the
  // read buffer (more may be waiting).
  bool readOnce(ConnectionId connection, Peer& peer);
  // Writes what the socket takes now, several frames per write, a large
  // frame through a widened send buffer; false when the peer is gone.
  bool flush(Peer& peer);
  bool writeOutbox(Peer& peer);
  // Brings heldInKernel up to date with what the peer has read.
  static void refreshHeldInKernel(Peer& peer);
  // Forgets the first count bytes of the outbox: they were written, and the
  // frames done with are owed back to the system, or their buffers kept.
  void dropSent(Peer& peer, size_t count);
  // Flushes the peers that frames were queued for while flushes were held.
  void flushHeldPeers();
  // Watches reads unless the dispatcher still has input of the peer to
  // handle, and writes while something is queued.
  void updateInterest(ConnectionId connection, Peer& peer);
  // Gives every peer owed a turn (input still pending, or a read put off
  // because its user had had its share) that turn, unless its user has had
  // its share of this pass; those wait for the next.
  void runDueTurns();
  // Queues the peer for a turn in a later pass; its reads wait until then.
  void oweTurn(ConnectionId connection, Peer& peer);
  // Hands the dispatcher the bytesRead just read into readBuffer_ (none:
  // the peer's pending input), or straight into the frame it is receiving
  // (readStraight), with writes held until it is done, and charges the turn
  // to the peer's user: the bytes read plus what was queued meanwhile. A
  // peer with input still pending is owed another turn.
  void dispatchTurn(ConnectionId connection, Peer& peer, size_t bytesRead,
                    bool readStraight = false, std::vector<UniqueFd> descriptors = {});
  void markClosing(ConnectionId connection, Peer& peer);
  void closeMarkedPeers();
  // How long epoll_wait may sleep: 0 when something is due, else -1 with
  // the wake timer set for the next deadline (a timeout only when the
  // kernel gave no timer).
  int waitTimeoutMs();

  int listenFd_;
  int stopFd_;
  std::function<bool(int)> keepServing_;
  // While the frames of one read are dispatched, what they send is queued
  // and written afterwards, one write per peer instead of one per frame.
  bool holdFlushes_ = false;
  std::vector<ConnectionId> heldFlushes_;
  // Peers with frames waiting for a batch, oldest first, with when they go out.
  std::deque<std::pair<ConnectionId, Clock::time_point>> flushSoon_;
  LoopLimits limits_;
  DaemonLog& log_;
  LogThrottle throttle_;
  UidQuotas quotas_;
  MemoryReturn memoryReturn_;
  FrameBufferCache frameBuffers_;
  UniqueFd epoll_;
  WakeTimer wakeTimer_;
  // Held open so that running out of descriptors can still be answered: it is
  // closed to accept and refuse one peer, then opened again.
  UniqueFd spareDescriptor_;
  Dispatcher dispatcher_;
  ConnectionId nextConnection_;
  // Looked up several times per call forwarded: an open-addressing table
  // of pointers, so a peer stays where it is while others come and go.
  FlatU64Map<std::unique_ptr<Peer>> peers_;
  std::vector<ConnectionId> closing_;
  std::vector<ConnectionId> dueTurns_;  // in the order they are served
  UserTurns userTurns_;
  size_t bytesQueued_ = 0;  // every frame ever queued, for charging turns
  std::array<uint8_t, 64 * 1024> readBuffer_;
};

}  // namespace quorvel::manager
