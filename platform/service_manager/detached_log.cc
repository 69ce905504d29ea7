#include "service_manager/detached_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace quorvel::manager {
namespace {

// True when a datagram socket connects to path: a logger is there now. A
// socket file whose logger died refuses the connection.
bool systemLogListens(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return probe.valid() &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// The file's directory, made when missing: the log may hold peers' names and
// pids, so only root and the log's group may look in.
bool makeLogDirectory(const std::string& file, std::string* error) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string directory = file.substr(0, slash);
  if (::mkdir(directory.c_str(), 0750) == 0 || errno == EEXIST) return true;
  *error = "cannot create the log directory " + directory + ": " + std::strerror(errno);
  return false;
}

}  // namespace

DetachedLog useDetachedLog(ProgramLog& output, const std::string& systemLogPath,
                           const std::string& fallbackPath, std::string* error) {
  if (systemLogListens(systemLogPath)) {
    output.useSystemLog(systemLogPath);
    return DetachedLog::kSystemLog;
  }
  const std::string reason = "no system log at " + systemLogPath;
  std::string failure;
  if (!makeLogDirectory(fallbackPath, &failure) || !output.useFile(fallbackPath, &failure)) {
    *error = reason + ", and " + failure + "; name one with --log-file";
    return DetachedLog::kNone;
  }
  // Once the file is the log, a warning goes there and to the caller.
  output.write(LogLevel::kWarning, reason + "; logging to " + fallbackPath);
  return DetachedLog::kFallbackFile;
}

}  // namespace quorvel::manager
