/*
 * Sends one sd_notify datagram, from a new Unix datagram socket that is closed on return, to the
 * path or abstract name held in NOTIFY_SOCKET.
 */
#include "program_support/systemd_notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace quorvel {

bool notifySystemd(std::string_view state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || (target[0] != '/' && target[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(target);
  // A length under 2 rejects a bare "/" or "@"; the upper bound keeps the copy inside sun_path.
  if (length < 2 || length >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, target, length);
  // "@name" is the abstract name "\0name": the address length counts it exactly.
  if (target[0] == '@') address.sun_path[0] = '\0';
  // The length ends at the name's last byte, which an abstract name needs, since its trailing
  // bytes would otherwise count as part of it.
  const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  const ssize_t sent = retryOnInterrupt([&] {
    // MSG_DONTWAIT makes a full receiver queue fail the send rather than block, and MSG_NOSIGNAL
    // suppresses SIGPIPE.
    return ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address), addressLength);
  });
  // A partial send counts as a failure.
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace quorvel
