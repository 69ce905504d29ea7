#include "service_manager/send_buffer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// The kernel doubles what it is asked for (for its own bookkeeping) and
// writes a stream in pieces of up to half the buffer, so asking for half of
// the largest frame, with room for headers, lets one write take it.
constexpr int kWideRequestBytes =
    static_cast<int>((wire::kFrameHeaderSize + wire::kMaxFramePayload) / 2 + 4096);

// The size in effect; -1 when the kernel does not say.
int sendBufferSize(int socket) {
  int bytes = 0;
  socklen_t size = sizeof(bytes);
  return ::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, &size) == 0 ? bytes : -1;
}

}  // namespace

bool SendBuffer::widen(int socket) {
  if (!widens_) return false;
  const bool first = usualBytes_ == 0;
  if (first) {
    usualBytes_ = std::max(sendBufferSize(socket), 0);
    if (usualBytes_ == 0) return false;
  }
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kWideRequestBytes, sizeof(kWideRequestBytes)) !=
      0) {
    return false;
  }
  // The system caps the size (wmem_max); a cap below the usual size would
  // make "widening" narrow it, and there is nothing to gain.
  if (first && sendBufferSize(socket) <= usualBytes_) {
    widens_ = false;
    narrow(socket);
    return false;
  }
  return true;
}

void SendBuffer::narrow(int socket) const {
  // getsockopt reports the size in effect, which is twice what setsockopt
  // is asked for.
  const int request = usualBytes_ / 2;
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &request, sizeof(request));
}

size_t SendBuffer::heldBeyondUsual(int socket) const {
  if (usualBytes_ == 0) return 0;
  int unread = 0;
  if (::ioctl(socket, SIOCOUTQ, &unread) != 0 || unread <= usualBytes_) return 0;
  return static_cast<size_t>(unread - usualBytes_);
}

}  // namespace quorvel::manager
