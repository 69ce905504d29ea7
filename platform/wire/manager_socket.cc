#include "wire/manager_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quorvel {
namespace {

// A connect interrupted by a signal goes on in the background; wait for it to
// finish instead of calling connect again.
bool finishInterruptedConnect(int fd) {
  pollfd entry = {fd, POLLOUT, 0};
  if (retryOnInterrupt([&] { return ::poll(&entry, 1, -1); }) < 0) return false;
  int error = 0;
  socklen_t size = sizeof(error);
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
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

StatusCode connectUnixSocket(const char* path, UniqueFd* socket) {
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
  const int result =
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (result != 0 && !(errno == EINTR && finishInterruptedConnect(fd.get()))) return kDeadObject;
  *socket = std::move(fd);
  return kOk;
}

StatusCode openManagerChannel(const char* path, uint32_t serial,
                              std::unique_ptr<FrameChannel>* channel, ManagerGreeting* greeting) {
  UniqueFd socket;
  if (const StatusCode status = connectUnixSocket(path, &socket); status != kOk) {
    return status == kBadValue ? kDeadObject : status;
  }
  auto opened = std::make_unique<FrameChannel>(std::move(socket));
  std::vector<uint8_t> hello;
  if (wire::FrameWriter(wire::FrameKind::kHello, serial)
          .u32(wire::kProtocolVersion)
          .finish(&hello) != kOk) {
    return kDeadObject;
  }
  const Deadline deadline = deadlineAfter(kGreetingTimeout);
  if (opened->send(hello, deadline) != kOk) return kDeadObject;
  Frame reply;
  do {
    if (opened->receive(&reply, deadline) != ReceiveResult::kGotFrame) return kDeadObject;
  } while (reply.header.serial != serial && reply.header.kind != wire::FrameKind::kGoodbye);
  if (const StatusCode status = readGreetingReply(reply, greeting); status != kOk) return status;
  *channel = std::move(opened);
  return kOk;
}

}  // namespace quorvel
