// FrameChannel: one end of a stream socket that carries wire frames (see
// ipc/wire_format.h). It sends whole frames and receives them one at a time,
// keeping the bytes of a frame that has only partly arrived, so a wait that
// times out leaves the stream in step. Every wait is bounded by a deadline and
// may also end when a wake descriptor becomes readable. Owns its socket; used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "quorvel/utils/status.h"
#include "wire/descriptor_passing.h"
#include "wire/wire_format.h"

namespace quorvel {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// A deadline always passed: a receive takes only what has arrived, without
// reading the clock.
inline constexpr Deadline kPassedDeadline = Deadline();

// A deadline the given number of milliseconds from now.
Deadline deadlineAfter(std::chrono::milliseconds timeout);

struct Frame {
  Frame() = default;
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;
  // A large payload's buffer goes back to the process's buffer pool.
  ~Frame();

  wire::FrameHeader header;
  std::vector<uint8_t> payload;
  // The descriptors that came with the frame, header.descriptorCount of them.
  std::vector<UniqueFd> descriptors;
};

enum class ReceiveResult {
  kGotFrame,        // *frame holds the next frame
  kDeadlinePassed,  // the deadline passed first; the channel stays usable
  kWoken,           // the wake descriptor became readable first
  kPeerClosed,      // end of stream or a socket error: the channel is finished
  // The peer sent a header that is not a frame, or descriptors that do not
  // match the frames: the channel is finished.
  kMalformed,
};

class FrameChannel {
 public:
  explicit FrameChannel(UniqueFd socket) : socket_(std::move(socket)) {}

  int fd() const { return socket_.get(); }

  // Sends a finished frame whole. kTimedOut when the peer stopped reading
  // until the deadline, kDeadObject when it is gone; after either, part of the
  // frame may have been sent and the channel must not be used again.
  [[nodiscard]] StatusCode send(const std::vector<uint8_t>& frame, Deadline deadline);
  // The same for a frame in two pieces (its fields, then a parcel's bytes),
  // sent without joining them first, with the descriptors its header
  // announces (passed with its first byte; the caller keeps them).
  // kLimitReached when the kernel refuses the descriptors because too many of
  // this user's are in flight: nothing was sent and the channel stays usable.
  [[nodiscard]] StatusCode send(const std::vector<uint8_t>& head, const std::vector<uint8_t>& tail,
                                Deadline deadline, std::span<const int> descriptors = {});

  // The kind of the next frame when it has been read whole already (so
  // receive() would return it without waiting); nullopt otherwise.
  std::optional<wire::FrameKind> bufferedFrameKind() const;

  // Receives the next frame. wakeFd, when not -1, is watched too and is not
  // read; until readWaitUntil, though, the wait is a read of the socket alone,
  // which only the next bytes, that time or a signal ends (then the wake
  // descriptor is looked at). For a caller that expects bytes very soon and
  // can let a wake wait that long.
  [[nodiscard]] ReceiveResult receive(Frame* frame, Deadline deadline, int wakeFd = -1,
                                      Deadline readWaitUntil = kPassedDeadline);

 private:
  enum class Buffered { kNone, kFrame, kMalformed };
  Buffered takeBufferedFrame(Frame* frame);
  // Appends what the socket has to the inbox, or to the large frame being
  // received; nullopt when some bytes arrived.
  std::optional<ReceiveResult> readMore(Deadline deadline, int wakeFd, Deadline readWaitUntil);
  // What a read that brought nothing (n: 0 or -1 with errno) means.
  std::optional<ReceiveResult> afterEmptyRead(ssize_t n, wire::ReceiveWait wait, Deadline deadline,
                                              int wakeFd);
  // One read from the socket; the descriptors that came with it wait for
  // their frame. kMalformedRead when they cannot belong to any.
  static constexpr ssize_t kMalformedRead = -2;
  ssize_t readSocket(uint8_t* into, size_t room, wire::ReceiveWait wait);
  // Makes the socket's reads wait until the deadline at the latest; false
  // when it has passed, or when the socket's reads never wait (O_NONBLOCK).
  bool waitInReadsUntil(Deadline deadline);
  // Starts receiving a large frame straight into a buffer of its size,
  // given the count bytes of its payload that arrived with its header.
  void startLargeFrame(const wire::FrameHeader& header, const uint8_t* arrived, size_t count);

  // Hands out the frame of frameBytes whose bytes are received, with its
  // descriptors; false when they do not match it.
  bool claimDescriptors(const wire::FrameHeader& header, Frame* frame);

  UniqueFd socket_;
  // Stream offsets: the bytes received so far, and where the next frame to
  // hand out begins. Descriptors are bound to frames by them.
  uint64_t received_ = 0;
  uint64_t frameStart_ = 0;
  wire::DescriptorQueue descriptors_;
  // Received bytes; those before inboxHead_ belong to frames already handed
  // out. Consumed by moving the head rather than erasing, so a read that
  // brings many small frames costs one copy per frame, not one per byte left.
  std::vector<uint8_t> inbox_;
  size_t inboxHead_ = 0;
  // A large frame is read into its own buffer, announced size at once, so
  // its bytes are copied once, not through the inbox.
  bool inLargeFrame_ = false;
  wire::FrameHeader largeHeader_;
  std::vector<uint8_t> largePayload_;
  size_t largeFill_ = 0;
  // The next read goes ahead without waiting for the socket to be readable
  // (an empty socket then only makes it wait after all).
  bool readBeforeWaiting_ = false;
  // A wait without a wake descriptor is the read itself, unless the socket
  // does not block (O_NONBLOCK, looked at once); the receive timeout last set.
  std::optional<bool> readsWait_;
  std::optional<std::chrono::microseconds> receiveTimeout_;
};

}  // namespace quorvel
