#include "wire/frame_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "ipc/buffer_pool.h"

namespace quorvel {
namespace {

// Reads are done in pieces of this size, so the inbox never holds more than
// one frame at the limit plus one piece.
constexpr size_t kReadChunkBytes = 64 * 1024;

// Milliseconds left before deadline for poll(): -1 for none, 0 when passed.
int pollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  if (deadline == kPassedDeadline) return 0;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

enum class Readiness { kReady, kTimedOut, kWoken, kFailed };

// Waits until fd is ready for events, wakeFd is readable, or deadline passes.
Readiness waitFor(int fd, short events, Deadline deadline, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int count = ::poll(fds, wakeFd >= 0 ? 2 : 1, pollTimeoutMs(deadline));
    if (count < 0 && errno == EINTR) continue;  // the deadline is recomputed
    if (count < 0) return Readiness::kFailed;
    if (wakeFd >= 0 && fds[1].revents != 0) return Readiness::kWoken;
    if (fds[0].revents != 0) return Readiness::kReady;
    if (count == 0) return Readiness::kTimedOut;
  }
}

// Whether `arrived` bytes from a header on are the start of a large frame
// still arriving, to be received into a buffer of its own.
bool beginsLargeFrame(const wire::FrameHeader& header, size_t arrived) {
  return header.payloadSize >= internal::BufferPool::kMinCapacity &&
         arrived < wire::kFrameHeaderSize + header.payloadSize;
}

}  // namespace

Frame::~Frame() { internal::BufferPool::shared().give(payload); }

Deadline deadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

StatusCode FrameChannel::send(const std::vector<uint8_t>& frame, Deadline deadline) {
  return send(frame, {}, deadline);
}

StatusCode FrameChannel::send(const std::vector<uint8_t>& head, const std::vector<uint8_t>& tail,
                              Deadline deadline, std::span<const int> descriptors) {
  const size_t total = head.size() + tail.size();
  size_t sent = 0;
  while (sent < total) {
    std::array<iovec, 2> pieces{};
    int count = 0;
    if (sent < head.size()) {
      pieces[count++] = {const_cast<uint8_t*>(head.data()) + sent, head.size() - sent};
    }
    const size_t tailSent = sent > head.size() ? sent - head.size() : 0;
    if (tailSent < tail.size()) {
      pieces[count++] = {const_cast<uint8_t*>(tail.data()) + tailSent, tail.size() - tailSent};
    }
    // The descriptors go with the frame's first byte, and only once.
    const ssize_t n = wire::sendWithDescriptors(fd(), pieces.data(), static_cast<size_t>(count),
                                                descriptors.data(), descriptors.size());
    if (n > 0) {
      sent += static_cast<size_t>(n);
      descriptors = {};
      continue;
    }
    // The kernel refuses descriptors while too many of this user's are in
    // flight; it refuses them before any byte goes, so the stream is intact.
    if (n < 0 && errno == ETOOMANYREFS && !descriptors.empty()) return kLimitReached;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kDeadObject;
    const Readiness ready = waitFor(fd(), POLLOUT, deadline, -1);
    if (ready == Readiness::kTimedOut) return kTimedOut;
    if (ready != Readiness::kReady) return kDeadObject;
  }
  return kOk;
}

ReceiveResult FrameChannel::receive(Frame* frame, Deadline deadline, int wakeFd,
                                    Deadline readWaitUntil) {
  for (;;) {
    switch (takeBufferedFrame(frame)) {
      case Buffered::kFrame:
        return ReceiveResult::kGotFrame;
      case Buffered::kMalformed:
        return ReceiveResult::kMalformed;
      case Buffered::kNone:
        break;
    }
    if (const auto stopped = readMore(deadline, wakeFd, readWaitUntil)) return *stopped;
  }
}

std::optional<wire::FrameKind> FrameChannel::bufferedFrameKind() const {
  if (inLargeFrame_) {
    if (largeFill_ < largePayload_.size()) return std::nullopt;
    return largeHeader_.kind;
  }
  const size_t buffered = inbox_.size() - inboxHead_;
  if (buffered < wire::kFrameHeaderSize) return std::nullopt;
  wire::FrameHeader header;
  if (wire::decodeFrameHeader(inbox_.data() + inboxHead_, &header) != kOk ||
      buffered < wire::kFrameHeaderSize + header.payloadSize) {
    return std::nullopt;
  }
  return header.kind;
}

FrameChannel::Buffered FrameChannel::takeBufferedFrame(Frame* frame) {
  if (inLargeFrame_) {
    if (largeFill_ < largePayload_.size()) return Buffered::kNone;
    inLargeFrame_ = false;
    if (!claimDescriptors(largeHeader_, frame)) return Buffered::kMalformed;
    frame->header = largeHeader_;
    internal::BufferPool::shared().give(frame->payload);
    frame->payload = std::move(largePayload_);
    largePayload_.clear();
    return Buffered::kFrame;
  }
  const size_t buffered = inbox_.size() - inboxHead_;
  if (buffered < wire::kFrameHeaderSize) return Buffered::kNone;
  const uint8_t* start = inbox_.data() + inboxHead_;
  wire::FrameHeader header;
  if (wire::decodeFrameHeader(start, &header) != kOk) return Buffered::kMalformed;
  const size_t frameBytes = wire::kFrameHeaderSize + header.payloadSize;
  if (buffered < frameBytes) {
    if (!beginsLargeFrame(header, buffered)) return Buffered::kNone;
    startLargeFrame(header, start + wire::kFrameHeaderSize, buffered - wire::kFrameHeaderSize);
    inbox_.clear();
    inboxHead_ = 0;
    return takeBufferedFrame(frame);
  }
  if (!claimDescriptors(header, frame)) return Buffered::kMalformed;
  frame->header = header;
  frame->payload.assign(start + wire::kFrameHeaderSize, start + frameBytes);
  inboxHead_ += frameBytes;
  if (inboxHead_ == inbox_.size()) {
    inbox_.clear();
    inboxHead_ = 0;
  }
  return Buffered::kFrame;
}

bool FrameChannel::claimDescriptors(const wire::FrameHeader& header, Frame* frame) {
  const uint64_t end = frameStart_ + wire::kFrameHeaderSize + header.payloadSize;
  const StatusCode claimed =
      descriptors_.claim(frameStart_, end, header.descriptorCount, &frame->descriptors);
  frameStart_ = end;
  return claimed == kOk;
}

void FrameChannel::startLargeFrame(const wire::FrameHeader& header, const uint8_t* arrived,
                                   size_t count) {
  inLargeFrame_ = true;
  largeHeader_ = header;
  // Every byte is written before the frame is handed out; a pooled buffer
  // that held as many bytes before is not zero-filled by the resize.
  largePayload_ = internal::BufferPool::shared().take(header.payloadSize);
  largePayload_.resize(header.payloadSize);
  largeFill_ = count;
  std::copy(arrived, arrived + count, largePayload_.begin());
}

bool FrameChannel::waitInReadsUntil(Deadline deadline) {
  if (deadline == kPassedDeadline) return false;
  if (!readsWait_) readsWait_ = (::fcntl(fd(), F_GETFL) & O_NONBLOCK) == 0;
  if (!*readsWait_) return false;
  // 0 waits without end, as a deadline of kNoDeadline does.
  std::chrono::microseconds timeout(0);
  if (deadline != kNoDeadline) {
    using std::chrono::microseconds;
    const microseconds left =
        std::chrono::ceil<microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    constexpr microseconds kLongest = std::chrono::hours(24);
    // A timeout already set is kept while it ends the read no later than the
    // deadline and at most an eighth of the time left early (the loop then
    // waits again): a caller that waits many times before one deadline, as a
    // batch of calls does, sets it every so often rather than every time.
    if (receiveTimeout_ && receiveTimeout_->count() > 0 && *receiveTimeout_ <= left &&
        (*receiveTimeout_ * 8 >= left * 7 || *receiveTimeout_ == kLongest)) {
      return true;
    }
    timeout = left < std::chrono::milliseconds(2) ? left : std::min(left * 7 / 8, kLongest);
  } else if (receiveTimeout_ == timeout) {
    return true;
  }
  const timeval limit{static_cast<time_t>(timeout.count() / 1000000),
                      static_cast<suseconds_t>(timeout.count() % 1000000)};
  if (::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
    readsWait_ = false;
    return false;
  }
  receiveTimeout_ = timeout;
  return true;
}

ssize_t FrameChannel::readSocket(uint8_t* into, size_t room, wire::ReceiveWait wait) {
  std::vector<UniqueFd> arrived;
  bool truncated = false;
  const ssize_t n = wire::receiveWithDescriptors(fd(), into, room, &arrived, &truncated, wait);
  if (n <= 0) return n;
  received_ += static_cast<uint64_t>(n);
  if (truncated || !descriptors_.arrived(std::move(arrived), received_)) return kMalformedRead;
  return n;
}

std::optional<ReceiveResult> FrameChannel::readMore(Deadline deadline, int wakeFd,
                                                    Deadline readWaitUntil) {
  // Without a wake descriptor to watch, or until readWaitUntil, the wait is
  // the read itself: a waiting caller is woken with its bytes, without a
  // poll() and a read after it. On the virtual machines measured that took
  // 5-10 us off a call.
  wire::ReceiveWait wait = wire::ReceiveWait::kNever;
  const Deadline readWaitEnd = wakeFd < 0 ? deadline : std::min(deadline, readWaitUntil);
  if (std::exchange(readBeforeWaiting_, false)) {
    // the rest of a large frame, usually here already
  } else if (waitInReadsUntil(readWaitEnd)) {
    wait = wire::ReceiveWait::kUntilTimeout;
  } else {
    switch (waitFor(fd(), POLLIN, deadline, wakeFd)) {
      case Readiness::kReady:
        break;
      case Readiness::kTimedOut:
        return ReceiveResult::kDeadlinePassed;
      case Readiness::kWoken:
        return ReceiveResult::kWoken;
      case Readiness::kFailed:
        return ReceiveResult::kPeerClosed;
    }
  }
  if (inLargeFrame_) {
    // Exactly the frame's bytes: what follows it stays in the socket for the inbox.
    const ssize_t n =
        readSocket(largePayload_.data() + largeFill_, largePayload_.size() - largeFill_, wait);
    if (n > 0) {
      largeFill_ += static_cast<size_t>(n);
      return std::nullopt;
    }
    if (n == kMalformedRead) return ReceiveResult::kMalformed;
    return afterEmptyRead(n, wait, deadline, wakeFd);
  }
  // Received into an uninitialised buffer: growing inbox_ by a whole chunk
  // before each recv would zero-fill 64 KiB per read, most of a call's cost.
  uint8_t chunk[kReadChunkBytes];
  const ssize_t n = readSocket(chunk, kReadChunkBytes, wait);
  if (n == kMalformedRead) return ReceiveResult::kMalformed;
  if (n > 0) {
    // Only the part of a frame not handed out yet is kept.
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inboxHead_));
    inboxHead_ = 0;
    const size_t got = static_cast<size_t>(n);
    wire::FrameHeader header;
    if (inbox_.empty() && got >= wire::kFrameHeaderSize &&
        wire::decodeFrameHeader(chunk, &header) == kOk && beginsLargeFrame(header, got)) {
      // The read began a large frame: its bytes go to its buffer at once.
      startLargeFrame(header, chunk + wire::kFrameHeaderSize, got - wire::kFrameHeaderSize);
      // A full read leaves the rest of the frame, usually arrived already,
      // to the next read, which need not wait for it first.
      readBeforeWaiting_ = got == kReadChunkBytes;
      return std::nullopt;
    }
    inbox_.insert(inbox_.end(), chunk, chunk + got);
    return std::nullopt;
  }
  return afterEmptyRead(n, wait, deadline, wakeFd);
}

std::optional<ReceiveResult> FrameChannel::afterEmptyRead(ssize_t n, wire::ReceiveWait wait,
                                                          Deadline deadline, int wakeFd) {
  if (n == 0) return ReceiveResult::kPeerClosed;
  const bool waited = wait == wire::ReceiveWait::kUntilTimeout;
  if (waited && errno == EINTR) {
    // A signal handler may have written to the wake descriptor.
    if (wakeFd >= 0 && waitFor(wakeFd, POLLIN, kPassedDeadline, -1) == Readiness::kReady) {
      return ReceiveResult::kWoken;
    }
    return std::nullopt;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return ReceiveResult::kPeerClosed;
  // A read that waited ends before the deadline too (its timeout is kept
  // short of it, and the kernel counts in clock ticks): the loop waits again.
  if (waited && std::chrono::steady_clock::now() >= deadline) {
    return ReceiveResult::kDeadlinePassed;
  }
  return std::nullopt;
}

}  // namespace quorvel
