#include "wire/manager_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quorvel {
namespace {

// Bounds a blocking connect(): on a Unix-domain socket the kernel honours the
// send timeout while it waits for room in a full listen queue. A non-blocking
// connect would fail with EAGAIN at once instead, and poll() cannot wait for
// the queue to drain. A zero timeout means "wait forever" to the kernel.
bool setSendTimeout(int fd, std::chrono::microseconds timeout) {
  const int64_t micros = timeout.count();
  const timeval value = {static_cast<time_t>(micros / 1000000),
                         static_cast<suseconds_t>(micros % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) == 0;
}

// Connects fd to address before deadline. A Unix-domain connect that ends in
// EINTR or EAGAIN has not begun, so it is simply made again.
StatusCode connectBefore(int fd, const sockaddr_un& address, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kTimedOut;  // also keeps the timeout below from being zero
    if (!setSendTimeout(fd, left)) return kDeadObject;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    if (errno == EISCONN) break;
    if (errno != EINTR && errno != EAGAIN) return kDeadObject;
  }
  // Frames are sent without blocking, but the socket is cleaner without the timeout.
  return setSendTimeout(fd, std::chrono::microseconds(0)) ? kOk : kDeadObject;
}

StatusCode readGreetingReply(const Frame& frame, ManagerGreeting* greeting) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  if (frame.header.kind == wire::FrameKind::kGoodbye) {
    return reader.i32(&status) && status != kOk ? status : kDeadObject;
  }
  if (frame.header.kind != wire::FrameKind::kHelloReply) return kDeadObject;
  uint32_t callTimeoutMs = 0;
  if (!reader.i32(&status) || !reader.u32(&callTimeoutMs)) return kDeadObject;
  if (status != kOk) return status;
  greeting->callTimeoutMs = callTimeoutMs;
  // Optional: a manager that predates these fields ends the reply here.
  uint32_t maxCallsInFlight = 0;
  uint32_t features = 0;
  if (reader.u32(&maxCallsInFlight) && reader.u32(&features)) {
    greeting->maxCallsInFlight = maxCallsInFlight;
    greeting->features = features;
  }
  return kOk;
}

}  // namespace

void growSendBuffer(int socket) {
  // What a large frame takes in one write instead of several, each waiting
  // for the reader to make room; the system's cap on it (wmem_max) applies.
  constexpr int kSendBufferBytes = 1024 * 1024;
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));
}

StatusCode connectUnixSocket(const char* path, Deadline deadline, UniqueFd* socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0 || length >= sizeof(address.sun_path)) return kBadValue;
  std::memcpy(address.sun_path, path, length);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return kDeadObject;
  // A caller started with a standard stream closed would get the socket as
  // descriptor 1 or 2 and later write its output into the connection.
  if (fd.get() <= STDERR_FILENO) {
    fd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!fd.valid()) return kDeadObject;
  }
  if (const StatusCode status = connectBefore(fd.get(), address, deadline); status != kOk) {
    return status;
  }
  growSendBuffer(fd.get());
  *socket = std::move(fd);
  return kOk;
}

StatusCode openManagerChannel(const char* path, uint32_t serial,
                              std::unique_ptr<FrameChannel>* channel, ManagerGreeting* greeting,
                              int wakeFd, uint32_t version) {
  const Deadline deadline = deadlineAfter(kGreetingTimeout);
  UniqueFd socket;
  if (const StatusCode status = connectUnixSocket(path, deadline, &socket); status != kOk) {
    return status == kBadValue ? kDeadObject : status;
  }
  auto opened = std::make_unique<FrameChannel>(std::move(socket));
  std::vector<uint8_t> hello;
  if (wire::FrameWriter(wire::FrameKind::kHello, serial).u32(version).finish(&hello) != kOk) {
    return kDeadObject;
  }
  if (const StatusCode sent = opened->send(hello, deadline); sent != kOk) return sent;
  Frame reply;
  do {
    switch (opened->receive(&reply, deadline, wakeFd)) {
      case ReceiveResult::kGotFrame:
        break;
      case ReceiveResult::kDeadlinePassed:
        return kTimedOut;
      case ReceiveResult::kWoken:
      case ReceiveResult::kPeerClosed:
      case ReceiveResult::kMalformed:
        return kDeadObject;
    }
  } while (reply.header.serial != serial && reply.header.kind != wire::FrameKind::kGoodbye);
  if (const StatusCode status = readGreetingReply(reply, greeting); status != kOk) return status;
  *channel = std::move(opened);
  return kOk;
}

}  // namespace quorvel
