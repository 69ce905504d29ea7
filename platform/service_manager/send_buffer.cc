#include "service_manager/send_buffer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// The kernel doubles what it is asked for (for its own bookkeeping) and
// writes a stream in pieces of up to half the buffer, so asking for half of
// the largest frame, with room for headers, lets one write take it.
constexpr int kWideRequestBytes =
    static_cast<int>((wire::kFrameHeaderSize + wire::kMaxFramePayload) / 2 + 4096);

}  // namespace

bool SendBuffer::widen(int socket) {
  if (usualBytes_ == 0) {
    int usual = 0;
    socklen_t size = sizeof(usual);
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &usual, &size) != 0 || usual <= 0) {
      return false;
    }
    usualBytes_ = usual;
  }
  if (!widens_) return false;
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kWideRequestBytes, sizeof(kWideRequestBytes)) !=
      0) {
    return false;
  }
  if (!checked_) {
    // The system caps the size (wmem_max); a cap below the usual size would
    // make "widening" narrow it, and there is nothing to gain.
    checked_ = true;
    int wide = 0;
    socklen_t size = sizeof(wide);
    if (::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &wide, &size) != 0 || wide <= usualBytes_) {
      widens_ = false;
      narrow(socket);
      return false;
    }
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
