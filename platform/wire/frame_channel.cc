#include "wire/frame_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace quorvel {
namespace {

// Reads are done in pieces of this size, so the inbox never holds more than
// one frame at the limit plus one piece.
constexpr size_t kReadChunkBytes = 64 * 1024;

// Milliseconds left before deadline for poll(): -1 for none, 0 when passed.
int pollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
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

}  // namespace

Deadline deadlineAfter(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

StatusCode FrameChannel::send(const std::vector<uint8_t>& frame, Deadline deadline) {
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = retryOnInterrupt([&] {
      return ::send(fd(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kDeadObject;
    const Readiness ready = waitFor(fd(), POLLOUT, deadline, -1);
    if (ready == Readiness::kTimedOut) return kTimedOut;
    if (ready != Readiness::kReady) return kDeadObject;
  }
  return kOk;
}

ReceiveResult FrameChannel::receive(Frame* frame, Deadline deadline, int wakeFd) {
  for (;;) {
    switch (takeBufferedFrame(frame)) {
      case Buffered::kFrame:
        return ReceiveResult::kGotFrame;
      case Buffered::kMalformed:
        return ReceiveResult::kMalformed;
      case Buffered::kNone:
        break;
    }
    if (const auto stopped = readMore(deadline, wakeFd)) return *stopped;
  }
}

FrameChannel::Buffered FrameChannel::takeBufferedFrame(Frame* frame) {
  const size_t buffered = inbox_.size() - inboxHead_;
  if (buffered < wire::kFrameHeaderSize) return Buffered::kNone;
  const uint8_t* start = inbox_.data() + inboxHead_;
  wire::FrameHeader header;
  if (wire::decodeFrameHeader(start, &header) != kOk) return Buffered::kMalformed;
  const size_t frameBytes = wire::kFrameHeaderSize + header.payloadSize;
  if (buffered < frameBytes) return Buffered::kNone;
  frame->header = header;
  frame->payload.assign(start + wire::kFrameHeaderSize, start + frameBytes);
  inboxHead_ += frameBytes;
  if (inboxHead_ == inbox_.size()) {
    inbox_.clear();
    inboxHead_ = 0;
  }
  return Buffered::kFrame;
}

std::optional<ReceiveResult> FrameChannel::readMore(Deadline deadline, int wakeFd) {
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
  // Received into an uninitialised buffer: growing inbox_ by a whole chunk
  // before each recv would zero-fill 64 KiB per read, most of a call's cost.
  uint8_t chunk[kReadChunkBytes];
  const ssize_t n =
      retryOnInterrupt([&] { return ::recv(fd(), chunk, kReadChunkBytes, MSG_DONTWAIT); });
  if (n > 0) {
    // Only the part of a frame not handed out yet is kept.
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inboxHead_));
    inboxHead_ = 0;
    inbox_.insert(inbox_.end(), chunk, chunk + n);
    return std::nullopt;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  return ReceiveResult::kPeerClosed;
}

}  // namespace quorvel
