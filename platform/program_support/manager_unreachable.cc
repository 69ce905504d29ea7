#include "program_support/manager_unreachable.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace quorvel {
namespace {

// errno of a fresh non-blocking connect to path, 0 when it connected.
int connectError(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return errno;
  const int result = retryOnInterrupt([&] {
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  });
  return result == 0 ? 0 : errno;
}

// Why a socket path that exists could not be used, from the errno of a connect.
std::string reasonFromConnect(int error) {
  switch (error) {
    case 0:
      // It accepted, so the failure was the greeting: whatever listens there
      // does not speak the manager's protocol (or is a manager that hangs).
      return "not a service manager (it does not answer the greeting)";
    case ECONNREFUSED:
      return "connection refused";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EAGAIN:
      return "it is not accepting connections (its queue is full)";
    default:
      return std::strerror(error);
  }
}

}  // namespace

std::string unreachableManagerText(const std::string& path, StatusCode status) {
  const std::string atPath = "cannot reach the service manager at " + path + ": ";
  // A timeout, like a dead object, leaves open what is wrong: look again.
  if (status != kDeadObject && status != kTimedOut) return atPath + statusText(status);
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return atPath + "the path is too long for a socket";
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return "cannot reach the service manager: no socket at " + path;
    return atPath + (errno == EACCES ? std::string("permission denied") : std::strerror(errno));
  }
  if (!S_ISSOCK(info.st_mode)) return atPath + "not a socket";
  return atPath + reasonFromConnect(connectError(path));
}

}  // namespace quorvel
