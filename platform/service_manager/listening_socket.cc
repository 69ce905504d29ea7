#include "service_manager/listening_socket.h"

#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvel::manager {
namespace {

// Connections the kernel queues before the daemon accepts them. Short on
// purpose: the queue is first come, first served, so a user connecting
// without pause would otherwise put thousands of its connections ahead of
// everyone else's; with a short queue its connects wait (they block) while
// the daemon takes each newcomer within a turn or two.
constexpr int kListenBacklog = 128;

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool makeAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// mkdir -p for the directories above the socket, each new one 0755; the
// ones made are added to *made, outermost first.
bool makeParentDirectories(const std::string& path, std::vector<std::string>* made,
                           std::string* error) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string directory = path.substr(0, slash);
    if (::mkdir(directory.c_str(), 0755) == 0) {
      made->push_back(std::move(directory));
    } else if (errno != EEXIST) {
      *error = failure("cannot create directory", directory);
      return false;
    }
  }
  return true;
}

// Removes the directories a start made, innermost first, as long as each is
// empty: what else was put there since (a name record) stays, with them.
void removeEmptyDirectories(const std::vector<std::string>& made) {
  for (auto directory = made.rbegin(); directory != made.rend(); ++directory) {
    if (::rmdir(directory->c_str()) != 0) return;
  }
}

enum class Occupant { kNone, kStale, kLiveManager, kError };

// Looks at what the path holds now: nothing, a socket nobody answers on (a
// manager that died without cleaning up), or a live manager.
Occupant probe(const std::string& path, const sockaddr_un& address, std::string* error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Occupant::kNone;
    *error = failure("cannot examine", path);
    return Occupant::kError;
  }
  if (!S_ISSOCK(info.st_mode)) {
    *error = path + " exists and is not a socket";
    return Occupant::kError;
  }
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) {
    *error = failure("cannot create a socket to probe", path);
    return Occupant::kError;
  }
  const int result = retryOnInterrupt([&] {
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  });
  if (result == 0 || errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY ||
      errno == EISCONN) {
    // EAGAIN: a listener whose backlog is full is alive too (the probe does
    // not block, so a wedged one cannot hold up this start).
    *error = "a service manager is already serving at " + path;
    return Occupant::kLiveManager;
  }
  if (errno == ECONNREFUSED) return Occupant::kStale;
  *error = failure("cannot probe", path);
  return Occupant::kError;
}

}  // namespace

std::unique_ptr<ListeningSocket> ListeningSocket::open(const std::string& path,
                                                       std::string* error) {
  sockaddr_un address;
  if (!makeAddress(path, &address)) {
    *error = "socket path is empty or longer than " + std::to_string(sizeof(address.sun_path) - 1) +
             " bytes: " + path;
    return nullptr;
  }
  std::vector<std::string> made;
  if (!makeParentDirectories(path, &made, error)) return nullptr;
  switch (probe(path, address, error)) {
    case Occupant::kNone:
      break;
    case Occupant::kStale:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = failure("cannot remove the stale socket", path);
        return nullptr;
      }
      break;
    case Occupant::kLiveManager:
    case Occupant::kError:
      return nullptr;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = failure("cannot create the socket for", path);
    return nullptr;
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = failure("cannot bind", path);
    return nullptr;
  }
  struct stat info {};
  // The socket file must not outlive a start-up that fails from here on.
  if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &info) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    *error = failure("cannot open", path);
    ::unlink(path.c_str());
    return nullptr;
  }
  auto socket = std::unique_ptr<ListeningSocket>(
      new ListeningSocket(path, std::move(fd), info.st_dev, info.st_ino, /*ownsFile=*/true));
  socket->madeDirectories_ = std::move(made);
  return socket;
}

std::unique_ptr<ListeningSocket> ListeningSocket::adopt(UniqueFd fd, std::string* error) {
  int domain = 0;
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof(int);
  const bool isUnixListener =
      ::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX &&
      ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
  if (!isUnixListener) {
    *error = "the socket passed in is not a listening Unix-domain stream socket";
    return nullptr;
  }
  // The event loop accepts until EAGAIN: a blocking listener would stall it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = std::string("cannot make the socket passed in non-blocking: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  std::string path = "(unnamed socket)";
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      length > offsetof(sockaddr_un, sun_path)) {
    const size_t pathBytes = length - offsetof(sockaddr_un, sun_path);
    // An abstract name starts with a NUL byte and is shown with '@' instead.
    path = address.sun_path[0] == '\0'
               ? "@" + std::string(address.sun_path + 1, pathBytes - 1)
               : std::string(address.sun_path, strnlen(address.sun_path, pathBytes));
  }
  return std::unique_ptr<ListeningSocket>(
      new ListeningSocket(path, std::move(fd), 0, 0, /*ownsFile=*/false));
}

ListeningSocket::~ListeningSocket() {
  if (!ownsFile_) return;
  // Another manager may have replaced a socket file this one no longer
  // answers on; that file is not this one's to remove.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  removeEmptyDirectories(madeDirectories_);
}

}  // namespace quorvel::manager
