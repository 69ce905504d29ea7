#include "service_manager/event_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipc/buffer_pool.h"
#include "wire/descriptor_passing.h"
#include "wire/greeting_frames.h"

namespace quorvel::manager {
namespace {

constexpr uint64_t kListenToken = 1;
constexpr uint64_t kStopToken = 2;
constexpr uint64_t kTimerToken = 3;
constexpr ConnectionId kFirstConnection = 16;
constexpr int kEventsPerWait = 64;
// Connections accepted per readiness of the listening socket; then the peers
// already connected get their turn, so a user who connects without pause
// cannot keep the loop from serving anyone else.
constexpr int kAcceptsPerWakeup = 32;
// What one user's connections may read and cause to be queued in one pass
// of the loop before the other users' connections have had theirs: four list
// pages, or a few dozen small calls from each of its connections.
constexpr size_t kUserBytesPerPass = 256 * 1024;
// A turn costs at least this much, so a user with many connections that each
// send small requests also reaches its budget.
constexpr size_t kMinTurnBytes = 4 * 1024;
// The most read straight into a large frame's buffer at a turn: what a
// socket buffer holds, and within the user's share of a pass.
constexpr size_t kDirectReadBytes = 256 * 1024;
// Frames sent with sendFrameSoon() go out at most this long after the first
// of a batch, or as soon as the batch holds this many bytes.
constexpr std::chrono::milliseconds kBatchDelay{5};
constexpr size_t kBatchBytes = 64 * 1024;
// Memory freed and not yet given back is looked at again this soon.
constexpr std::chrono::milliseconds kTrimLookAgain{1000};
// A peer's emptied queue is kept for its next frames while it never held
// more frames than this (a block or two of records); remade empty, giving
// its blocks back, once it held more.
constexpr size_t kOutboxFramesKept = 16;
// What a connection costs beyond its queues (its records, the kernel's side
// not included), for deciding when freed memory is worth a trim.
constexpr size_t kConnectionOverheadBytes = 2048;
// What a registered name costs in the registry's tables, roughly, counted
// high: a connection closing with a few thousand names is worth a trim.
constexpr size_t kNameOverheadBytes = 256;
// What a reference held or an object owned costs in the object table, roughly.
constexpr size_t kObjectEntryOverheadBytes = 64;

// Kept free below a peer's cap and its user's quota when replies are queued.
constexpr size_t kPeerMargin = 256 * 1024;
constexpr size_t kUserMargin = wire::kMaxFramePayload + kPeerMargin;

// The supplementary groups are read up to the kernel's own limit on them.
constexpr size_t kMaxPeerGroups = 65536;

// The peer's supplementary groups; empty when the kernel cannot say.
std::vector<gid_t> groupsOf(int socket) {
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    const size_t needed = size / sizeof(gid_t);
    if (errno != ERANGE || needed <= groups.size() || needed > kMaxPeerGroups) return {};
    groups.resize(needed);
  }
}

// The peer's pid, uid and gid; its groups are read only once it is admitted,
// so a refusal costs one getsockopt.
PeerIdentity credentialsOf(int socket) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  PeerIdentity identity;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
    identity.gid = credentials.gid;
  } else {
    // Unknown credentials must never pass for root's.
    identity.uid = static_cast<uid_t>(-1);
    identity.gid = static_cast<gid_t>(-1);
  }
  return identity;
}

// For a peer refused at the door: a fresh socket's buffer always has room for
// these few bytes, so nothing needs to wait.
void sendGoodbye(int socket, StatusCode status) {
  const std::vector<uint8_t> goodbye = wire::encodeBoundedFrame(wire::Goodbye{status}, 0);
  (void)retryOnInterrupt(
      [&] { return ::send(socket, goodbye.data(), goodbye.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
}

std::string describe(const PeerIdentity& identity) {
  return "pid " + std::to_string(identity.pid) + ", uid " + std::to_string(identity.uid);
}

// Calls stop being queued for a service at half the cap that drops a peer, so
// a busy service can only ever be dropped for replies to its own requests.
// A caller gets no new calls past three quarters of it (above what a busy
// service's own queue may hold, so serving never stops its own calls), and
// no reply that would come within a margin of the cap or of its user's
// quota. The margins keep room for what may still come: below the cap, list
// pages and small frames; below the quota, also a request still arriving.
DispatcherLimits keepingPeersBelowCaps(DispatcherLimits limits, const LoopLimits& loopLimits) {
  const size_t peerCap = loopLimits.maxQueuedBytesPerPeer;
  const size_t userQuota = loopLimits.quotas.queuedBytesPerUid;
  limits.calls.busyOwnerQueuedBytes = peerCap / 2;
  limits.calls.busyUserQueuedBytes = userQuota / 2;
  limits.calls.callerBacklogBytes = peerCap / 4 * 3;
  limits.calls.callerReplyRoomBytes = peerCap - std::min(peerCap / 4, kPeerMargin);
  limits.calls.userReplyRoomBytes = userQuota - std::min(userQuota / 4, kUserMargin);
  return limits;
}

}  // namespace

EventLoop::EventLoop(int listenFd, int stopFd, const LoopLimits& loopLimits,
                     const DispatcherLimits& dispatcherLimits, DaemonLog& log)
    : listenFd_(listenFd),
      stopFd_(stopFd),
      limits_(loopLimits),
      log_(log),
      throttle_(log),
      quotas_(loopLimits.quotas),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      spareDescriptor_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      dispatcher_(keepingPeersBelowCaps(dispatcherLimits, loopLimits), *this, log),
      nextConnection_(kFirstConnection),
      userTurns_(kUserBytesPerPass) {}

EventLoop::~EventLoop() = default;

int EventLoop::run() {
  if (!epoll_.valid() || !watch(listenFd_, kListenToken, EPOLLIN, EPOLL_CTL_ADD) ||
      !watch(stopFd_, kStopToken, EPOLLIN, EPOLL_CTL_ADD) ||
      (wakeTimer_.valid() && !watch(wakeTimer_.fd(), kTimerToken, EPOLLIN, EPOLL_CTL_ADD))) {
    log_.error(std::string("cannot watch the sockets: ") + std::strerror(errno));
    return -1;
  }
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int ready = retryOnInterrupt(
        [&] { return ::epoll_wait(epoll_.get(), events, kEventsPerWait, waitTimeoutMs()); });
    if (ready < 0) {
      log_.error(std::string("epoll_wait failed: ") + std::strerror(errno));
      return -1;
    }
    userTurns_.newPass();
    // Turns owed from earlier passes go first, so a user's connections that
    // had to wait are not overtaken by its others that keep sending.
    runDueTurns();
    for (int i = 0; i < ready; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kStopToken) {
        signalfd_siginfo info{};
        const ssize_t got = retryOnInterrupt([&] { return ::read(stopFd_, &info, sizeof(info)); });
        const int signalNumber = static_cast<int>(info.ssi_signo);
        if (got == static_cast<ssize_t>(sizeof(info)) &&
            !(keepServing_ && keepServing_(signalNumber))) {
          return signalNumber;
        }
      } else if (token == kTimerToken) {
        wakeTimer_.fired();  // what is due is looked at after this pass's reads
      } else if (token == kListenToken) {
        acceptPeers();
      } else if (Peer* const found = findPeer(token); found != nullptr) {
        Peer& peer = *found;
        if ((events[i].events & EPOLLOUT) != 0) {
          if (flush(peer)) {
            settleBytes(token, peer);
          } else {
            markClosing(token, peer);
          }
        }
        // A peer whose input is still pending, or whose turn is owed, is
        // read in that turn. One whose user has had its share of this pass
        // is owed a turn; a hang-up or an error is taken at once, whatever
        // the share, so a crashed peer's names go with it. But not before
        // the frames it sent and the daemon read already: the end found now
        // would close it with them unhandled, and calls it answered would
        // fail as if it had not. Its owed turns take them, then the end.
        const uint32_t happened = events[i].events;
        const bool hungUp =
            (happened & EPOLLERR) != 0 || ((happened & EPOLLHUP) != 0 && (happened & EPOLLIN) == 0);
        if (peer.closing || (happened & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) {
          // nothing to read
        } else if (hungUp && !peer.inputPending) {
          readFrom(token, peer);  // finds the end, and the peer is closed
        } else if (!peer.turnDue && !peer.inputPending) {
          if (userTurns_.mayRun(peer.identity.uid)) {
            readFrom(token, peer);
          } else {
            oweTurn(token, peer);
          }
        }
        if (!peer.closing) updateInterest(token, peer);
      }
      closeMarkedPeers();
    }
    const Clock::time_point passEnd = Clock::now();
    dispatcher_.expireDeadlines(passEnd);
    memoryReturn_.freed(dispatcher_.takeFreedBytes());
    flushBatches(passEnd);
    closeMarkedPeers();
  }
}

void EventLoop::sendFrame(ConnectionId connection, std::vector<uint8_t> frame) {
  queueNow(connection, OutboxFrame{std::move(frame), nullptr, {}});
}

void EventLoop::sendFrameWithDescriptors(ConnectionId connection, std::vector<uint8_t> frame,
                                         HeldDescriptors descriptors) {
  queueNow(connection, OutboxFrame{std::move(frame), nullptr, std::move(descriptors)});
}

void EventLoop::sendSplitFrame(ConnectionId connection, SplitFrame frame,
                               HeldDescriptors descriptors) {
  queueNow(connection, OutboxFrame{std::move(frame.body), nullptr, std::move(descriptors),
                                   std::move(frame.head), frame.bodyOffset});
}

void EventLoop::queueNow(ConnectionId connection, OutboxFrame&& frame) {
  Peer* const found = findPeer(connection);
  if (found == nullptr || found->closing) return;
  if (enqueue(connection, *found, std::move(frame))) flushNowOrAfterDispatch(connection, *found);
}

void EventLoop::sendFrameSoon(ConnectionId connection, std::vector<uint8_t> frame) {
  enqueueSoon(connection, OutboxFrame{std::move(frame), nullptr, {}});
}

void EventLoop::sendSharedFrameSoon(ConnectionId connection, SharedFrame frame) {
  enqueueSoon(connection, OutboxFrame{{}, std::move(frame), {}});
}

void EventLoop::enqueueSoon(ConnectionId connection, OutboxFrame&& frame) {
  Peer* const found = findPeer(connection);
  if (found == nullptr || found->closing) return;
  Peer& peer = *found;
  if (!enqueue(connection, peer, std::move(frame))) return;
  if (peer.queuedBytes >= kBatchBytes) {
    flushNowOrAfterDispatch(connection, peer);
  } else if (!peer.flushSoon) {
    peer.flushSoon = true;
    flushSoon_.emplace_back(connection, Clock::now() + kBatchDelay);
  }
}

bool EventLoop::enqueue(ConnectionId connection, Peer& peer, OutboxFrame&& frame) {
  refreshHeldInKernel(peer);
  if (peer.queuedBytes + peer.heldInKernel + frame.size() > limits_.maxQueuedBytesPerPeer) {
    log_.warning("dropped " + describe(peer.identity) + ": it stopped reading (" +
                 std::to_string(peer.queuedBytes + peer.heldInKernel) + " bytes queued)");
    peer.dropExplained = true;
    markClosing(connection, peer);
    return false;
  }
  peer.queuedBytes += frame.size();
  bytesQueued_ += frame.size();
  peer.outbox.push_back(std::move(frame));
  peer.outboxPeak = std::max(peer.outboxPeak, peer.outbox.size());
  return true;
}

void EventLoop::flushBatches(Clock::time_point now) {
  while (!flushSoon_.empty() && flushSoon_.front().second <= now) {
    const ConnectionId connection = flushSoon_.front().first;
    flushSoon_.pop_front();
    Peer* const found = findPeer(connection);
    if (found == nullptr) continue;
    found->flushSoon = false;
    if (!found->closing) flushNowOrAfterDispatch(connection, *found);
  }
}

void EventLoop::flushNowOrAfterDispatch(ConnectionId connection, Peer& peer) {
  if (holdFlushes_) {
    if (!peer.flushHeld) heldFlushes_.push_back(connection);
    peer.flushHeld = true;
    return;
  }
  if (!flush(peer)) {
    markClosing(connection, peer);
    return;
  }
  settleBytes(connection, peer);
  if (!peer.closing) updateInterest(connection, peer);
}

void EventLoop::oweTurn(ConnectionId connection, Peer& peer) {
  if (peer.turnDue) return;
  peer.turnDue = true;
  dueTurns_.push_back(connection);
}

void EventLoop::runDueTurns() {
  std::vector<ConnectionId> turns;
  turns.swap(dueTurns_);
  // Those whose user has had its share stay at the front, ahead of the turns
  // owed by this pass, so every connection of a busy user gets its turn in time.
  std::vector<ConnectionId> waiting;
  for (const ConnectionId connection : turns) {
    Peer* const found = findPeer(connection);
    if (found == nullptr || found->closing) continue;
    Peer& peer = *found;
    if (!userTurns_.mayRun(peer.identity.uid)) {
      waiting.push_back(connection);
      continue;
    }
    peer.turnDue = false;
    if (peer.inputPending) {
      dispatchTurn(connection, peer, 0);
    } else {
      readFrom(connection, peer);  // its socket had bytes when its user's share was spent
    }
    if (!peer.closing) updateInterest(connection, peer);
  }
  dueTurns_.insert(dueTurns_.begin(), waiting.begin(), waiting.end());
  closeMarkedPeers();
}

void EventLoop::dispatchTurn(ConnectionId connection, Peer& peer, size_t bytesRead,
                             bool readStraight, std::vector<UniqueFd> descriptors) {
  const size_t queuedBefore = bytesQueued_;
  holdFlushes_ = true;
  if (readStraight) {
    dispatcher_.directBytesReceived(connection, bytesRead, Clock::now(), std::move(descriptors));
  } else if (bytesRead > 0) {
    dispatcher_.bytesReceived(connection, readBuffer_.data(), bytesRead, Clock::now(),
                              std::move(descriptors));
  } else {
    dispatcher_.continueInput(connection, Clock::now());
  }
  holdFlushes_ = false;
  flushHeldPeers();
  userTurns_.charge(peer.identity.uid,
                    std::max(kMinTurnBytes, bytesRead + (bytesQueued_ - queuedBefore)));
  memoryReturn_.freed(bytesRead);  // its frames are freed once handled
  peer.bufferedInput = dispatcher_.bufferedInput(connection);
  settleBytes(connection, peer);
  peer.inputPending = dispatcher_.hasPendingInput(connection);
  if (!peer.closing && peer.inputPending) oweTurn(connection, peer);
}

void EventLoop::refreshHeldInKernel(Peer& peer) {
  // What the peer has read since is no longer its user's to pay for. The
  // socket says it is writable again only once it holds a quarter of its
  // usual buffer, so the count is also looked at whenever the peer is.
  if (peer.heldInKernel > 0) peer.heldInKernel = peer.sendBuffer.heldBeyondUsual(peer.socket.get());
}

void EventLoop::settleBytes(ConnectionId connection, Peer& peer) {
  refreshHeldInKernel(peer);
  const size_t held =
      (peer.outputUncounted ? 0 : peer.queuedBytes + peer.heldInKernel) + peer.bufferedInput;
  quotas_.bytesHeldChanged(peer.identity.uid, peer.countedBytes, held);
  peer.countedBytes = held;
  // Only a peer that holds bytes itself pays for its user being over: a
  // connection that reads its replies is not dropped for its siblings.
  if (held == 0 || peer.closing || !quotas_.overByteQuota(peer.identity.uid)) return;
  throttle_.line(ThrottledEvent::kByteQuota, Clock::now(),
                 "dropped " + describe(peer.identity) + ": its user holds " +
                     std::to_string(quotas_.quotaBytesOf(peer.identity.uid)) +
                     " bytes in the daemon, over its quota of " +
                     std::to_string(limits_.quotas.queuedBytesPerUid));
  // Only at a frame boundary: a goodbye inside a half-sent frame is noise.
  if (peer.sentOfFirst == 0) sendGoodbye(peer.socket.get(), kLimitReached);
  peer.dropExplained = true;
  markClosing(connection, peer);
}

void EventLoop::setOutputUncounted(ConnectionId connection) {
  Peer* const found = findPeer(connection);
  if (found == nullptr || found->closing) return;
  found->outputUncounted = true;
  settleBytes(connection, *found);
}

size_t EventLoop::userQueuedBytes(ConnectionId connection) const {
  Peer* const found = findPeer(connection);
  return found == nullptr ? 0 : quotas_.quotaBytesOf(found->identity.uid);
}

void EventLoop::closePeer(ConnectionId connection) {
  Peer* const found = findPeer(connection);
  if (found == nullptr || found->closing) return;
  // What was queued (a goodbye, say) gets its one chance before the close.
  (void)flush(*found);
  markClosing(connection, *found);
}

bool EventLoop::isClosing(ConnectionId connection) const {
  Peer* const found = findPeer(connection);
  return found == nullptr || found->closing;
}

bool EventLoop::hasUnreadInput(ConnectionId connection) const {
  Peer* const found = findPeer(connection);
  if (found == nullptr || found->closing) return false;
  int waiting = 0;
  return ::ioctl(found->socket.get(), FIONREAD, &waiting) == 0 && waiting > 0;
}

size_t EventLoop::queuedBytes(ConnectionId connection) const {
  Peer* const found = findPeer(connection);
  return found == nullptr ? 0 : found->queuedBytes + found->heldInKernel;
}

bool EventLoop::watch(int fd, uint64_t token, uint32_t events, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
}

void EventLoop::acceptPeers() {
  for (int accepted = 0; accepted < kAcceptsPerWakeup; ++accepted) {
    UniqueFd socket(retryOnInterrupt(
        [&] { return ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    if (socket.valid()) {
      admit(std::move(socket));
      continue;
    }
    if ((errno == EMFILE || errno == ENFILE) && acceptWithoutDescriptors()) continue;
    // EAGAIN: none left. A peer that gave up while queued (ECONNABORTED) or
    // anything else is retried on the next readiness, not spun on here.
    return;
  }
}

void EventLoop::admit(UniqueFd socket) {
  PeerIdentity identity = credentialsOf(socket.get());
  if (const ConnectionRefusal refusal = quotas_.admitConnection(identity.uid);
      refusal != ConnectionRefusal::kNone) {
    refuseOverLimit(std::move(socket), identity, refusal);
    return;
  }
  if (identity.uid != static_cast<uid_t>(-1)) identity.groups = groupsOf(socket.get());
  const ConnectionId connection = nextConnection_++;
  if (!watch(socket.get(), connection, EPOLLIN, EPOLL_CTL_ADD)) {
    log_.warning("dropped " + describe(identity) +
                 ": cannot watch its socket: " + std::strerror(errno));
    return;
  }
  std::unique_ptr<Peer>& made = peers_.findOrAdd(connection);
  made = std::make_unique<Peer>();
  Peer& peer = *made;
  peer.socket = std::move(socket);
  peer.identity = identity;
  quotas_.connectionOpened(identity.uid);
  dispatcher_.peerConnected(connection, identity, Clock::now());
}

void EventLoop::refuseOverLimit(UniqueFd socket, const PeerIdentity& identity,
                                ConnectionRefusal why) {
  sendGoodbye(socket.get(), kLimitReached);
  const std::string reason =
      why == ConnectionRefusal::kUserFull
          ? "its user has " + std::to_string(quotas_.connectionsOf(identity.uid)) +
                " connections, its limit"
          : "limit of " + std::to_string(limits_.quotas.maxConnections) + " connections reached" +
                (identity.uid == 0 ? "" : " (counting root's reserve)");
  throttle_.line(ThrottledEvent::kConnectionRefused, Clock::now(),
                 "refused a connection from " + describe(identity) + ": " + reason);
}

bool EventLoop::acceptWithoutDescriptors() {
  spareDescriptor_.reset();
  UniqueFd socket(retryOnInterrupt(
      [&] { return ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
  const bool accepted = socket.valid();
  if (accepted) {
    const PeerIdentity identity = credentialsOf(socket.get());
    log_.warning("refused a connection from " + describe(identity) + ": out of file descriptors");
    sendGoodbye(socket.get(), kLimitReached);
  }
  socket.reset();
  spareDescriptor_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return accepted;
}

void EventLoop::readFrom(ConnectionId connection, Peer& peer) {
  // One read per readiness: a peer that sends without pause gets its turn
  // like everyone else, and the rest waits in its socket. But when a read
  // that fills the buffer leaves a large frame begun, its rest is read at
  // once (it has usually arrived already), not after another wait.
  if (readOnce(connection, peer) && !peer.closing && !peer.turnDue &&
      dispatcher_.directReadSpace(connection).size > 0) {
    (void)readOnce(connection, peer);
  }
}

bool EventLoop::readOnce(ConnectionId connection, Peer& peer) {
  // The rest of a large frame is read straight into its buffer, as much as
  // the socket has.
  const FrameReader::Space direct = dispatcher_.directReadSpace(connection);
  const bool straight = direct.size > 0;
  uint8_t* into = straight ? direct.data : readBuffer_.data();
  const size_t room = straight ? std::min(direct.size, kDirectReadBytes) : readBuffer_.size();
  std::vector<UniqueFd> descriptors;
  bool truncated = false;
  const ssize_t got =
      wire::receiveWithDescriptors(peer.socket.get(), into, room, &descriptors, &truncated);
  if (got > 0 && truncated) {
    // The kernel closed what did not fit, or what the daemon had no slot
    // for: the frame they belonged to can no longer be delivered whole.
    log_.warning("dropped " + describe(peer.identity) +
                 ": descriptors it sent were lost (more than a frame may carry, or the daemon "
                 "is out of descriptors)");
    peer.dropExplained = true;
    markClosing(connection, peer);
    return false;
  }
  if (got > 0) {
    dispatchTurn(connection, peer, static_cast<size_t>(got), straight, std::move(descriptors));
    return !straight && static_cast<size_t>(got) == room;
  }
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) markClosing(connection, peer);
  return false;
}

void EventLoop::flushHeldPeers() {
  for (const ConnectionId connection : heldFlushes_) {
    Peer* const found = findPeer(connection);
    if (found == nullptr) continue;
    Peer& peer = *found;
    peer.flushHeld = false;
    if (peer.closing) continue;
    if (!flush(peer)) {
      markClosing(connection, peer);
      continue;
    }
    settleBytes(connection, peer);
    if (!peer.closing) updateInterest(connection, peer);
  }
  heldFlushes_.clear();
}

bool EventLoop::flush(Peer& peer) {
  // Not for a peer that has yet to read the last widened write (its socket
  // takes nothing now), nor for a monitor, whose copies are bounded by the
  // dispatcher without counting the kernel's share.
  const int socket = peer.socket.get();
  refreshHeldInKernel(peer);
  const bool widened =
      peer.heldInKernel == 0 && !peer.outputUncounted && !peer.outbox.empty() &&
      peer.outbox.front().size() - peer.sentOfFirst >= SendBuffer::kWidenFromBytes &&
      peer.sendBuffer.widen(socket);
  const bool alive = writeOutbox(peer);
  if (widened) {
    peer.sendBuffer.narrow(socket);
    peer.heldInKernel = peer.sendBuffer.heldBeyondUsual(socket);
  }
  return alive;
}

bool EventLoop::writeOutbox(Peer& peer) {
  constexpr size_t kFramesPerWrite = 64;
  while (!peer.outbox.empty()) {
    iovec pieces[2 * kFramesPerWrite];  // a split frame takes two
    size_t count = 0;
    size_t frames = 0;
    // A frame with descriptors goes in a write of its own that begins with
    // it, so that they arrive with it and with no other frame.
    OutboxFrame& first = peer.outbox.front();
    const size_t passing = first.descriptors.size();
    int passed[wire::kMaxDescriptorsPerFrame];  // only the first `passing` are read
    for (size_t i = 0; i < passing; ++i) passed[i] = first.descriptors.descriptors[i].get();
    for (auto frame = peer.outbox.begin(); frame != peer.outbox.end() && frames < kFramesPerWrite;
         ++frame, ++frames) {
      if (frames > 0 && (passing > 0 || !frame->descriptors.empty())) break;
      count += frame->pieces(frames == 0 ? peer.sentOfFirst : 0, pieces + count);
    }
    const ssize_t sent =
        wire::sendWithDescriptors(peer.socket.get(), pieces, count, passed, passing);
    if (sent < 0 && passing > 0 && errno == ETOOMANYREFS) {
      // The kernel holds too many of the daemon's descriptors in flight (to
      // receivers that do not read). The frame goes without them: its
      // receiver finds their items empty and the call fails as malformed,
      // instead of the receiver being dropped.
      throttle_.line(ThrottledEvent::kDescriptorsUndeliverable, Clock::now(),
                     "could not pass " + std::to_string(passing) + " descriptors to " +
                         describe(peer.identity) + ": too many in flight");
      first.descriptors.clear();
      first.header()[6] = 0;
      first.header()[7] = 0;
      continue;
    }
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // They went with the first byte: the receiver has its own now.
    if (passing > 0) first.descriptors.clear();
    dropSent(peer, static_cast<size_t>(sent));
  }
  // A queue a burst made long keeps no blocks for the peer's next burst; one
  // that stayed short is kept as it is.
  if (peer.outboxPeak > kOutboxFramesKept) {
    std::deque<OutboxFrame>().swap(peer.outbox);
    peer.outboxPeak = 0;
  }
  return true;
}

void EventLoop::dropSent(Peer& peer, size_t count) {
  while (count > 0) {
    const size_t left = peer.outbox.front().size() - peer.sentOfFirst;
    if (count < left) {
      peer.sentOfFirst += count;
      return;
    }
    count -= left;
    OutboxFrame& sent = peer.outbox.front();
    peer.queuedBytes -= sent.size();
    memoryReturn_.freed(sent.size());
    // A small frame's buffer is kept for the next frame built, a large one's
    // a while for the next large frame read.
    frameBuffers_.give(sent.owned);
    frameBuffers_.give(sent.head);
    peer.sentOfFirst = 0;
    peer.outbox.pop_front();
  }
}

void EventLoop::updateInterest(ConnectionId connection, Peer& peer) {
  const uint32_t events = (peer.inputPending || peer.turnDue ? 0u : uint32_t{EPOLLIN}) |
                          (peer.outbox.empty() && peer.heldInKernel == 0 ? 0u : uint32_t{EPOLLOUT});
  if (events == peer.watchedEvents) return;
  if (!watch(peer.socket.get(), connection, events, EPOLL_CTL_MOD)) {
    markClosing(connection, peer);
    return;
  }
  peer.watchedEvents = events;
}

void EventLoop::markClosing(ConnectionId connection, Peer& peer) {
  if (peer.closing) return;
  peer.closing = true;
  closing_.push_back(connection);
}

void EventLoop::closeMarkedPeers() {
  // Telling the dispatcher may end calls and so queue frames for, or drop,
  // other peers; they join the list and are closed in this same pass.
  while (!closing_.empty()) {
    const ConnectionId connection = closing_.back();
    closing_.pop_back();
    Peer* const found = findPeer(connection);
    const Peer& peer = *found;
    const CloseCause cause =
        peer.dropExplained ? CloseCause::kDroppedAndLogged : CloseCause::kUnexplained;
    quotas_.bytesHeldChanged(peer.identity.uid, peer.countedBytes, 0);
    quotas_.connectionClosed(peer.identity.uid);
    // Its names and objects go with it too: a churn of thousands is worth a trim.
    memoryReturn_.freed(peer.queuedBytes + peer.bufferedInput + kConnectionOverheadBytes +
                        dispatcher_.registry().namesHeldBy(connection) * kNameOverheadBytes +
                        dispatcher_.objects().entriesOf(connection) * kObjectEntryOverheadBytes);
    peers_.erase(connection);  // closing the socket also takes it out of epoll
    dispatcher_.peerClosed(connection, cause);
  }
  peers_.shrinkIfSparse();  // after a churn of connections
}

int EventLoop::waitTimeoutMs() {
  const Clock::time_point now = Clock::now();
  // Large buffers kept for reuse go once idle, and their memory with the
  // trim below.
  bool buffersKept = false;
  if (internal::BufferPool& buffers = internal::BufferPool::shared(); buffers.keptBuffers() > 0) {
    const size_t keptBefore = buffers.keptBytes();
    buffersKept = buffers.releaseIdle(now);
    memoryReturn_.freed(keptBefore - buffers.keptBytes());
  }
  // Freed memory not yet given back: look again within a second. Checked
  // first, so that a loop that is never idle still gives memory back.
  const bool trimPending = memoryReturn_.maybeTrim(now) || buffersKept;
  if (!dueTurns_.empty()) return 0;  // their next turn is due now
  std::optional<Clock::time_point> wakeAt = dispatcher_.nextDeadline();
  if (!flushSoon_.empty() && (!wakeAt || flushSoon_.front().second < *wakeAt)) {
    wakeAt = flushSoon_.front().second;
  }
  if (trimPending && (!wakeAt || now + kTrimLookAgain < *wakeAt)) wakeAt = now + kTrimLookAgain;
  if (!wakeAt) return -1;
  if (*wakeAt <= now) return 0;
  if (wakeTimer_.valid() && wakeTimer_.wakeBy(*wakeAt)) return -1;
  // Rounded up, so the loop never wakes just before a deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace quorvel::manager
