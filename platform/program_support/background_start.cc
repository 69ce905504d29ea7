#include "program_support/background_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program_support/systemd_notify.h"

namespace quorvel {
namespace {

// Write end of the pipe the waiting parent reads; -1 when nobody waits.
int readinessFd = -1;

// What withdrawPidFile() needs, kept in plain buffers so that a signal
// handler can use them: the path and the exact contents written.
char pidFilePath[4096];
char pidFileContents[24];
// Set last (and cleared first), so a handler never sees a half-written path.
std::atomic<size_t> pidFileLength{0};

bool writeWholeFile(int fd, const char* text, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void waitForChildAndExit(int readFd, pid_t child) {
  char signal = 0;
  ssize_t n;
  do {
    n = ::read(readFd, &signal, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) _exit(0);
  // The child closed the pipe without announcing readiness: it failed.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(1);
}

}  // namespace

std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char directory[4096];
  if (::getcwd(directory, sizeof(directory)) == nullptr) return path;
  return std::string(directory) + "/" + path;
}

void startInBackground(bool detach) {
  if (!detach) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child > 0) {
    ::close(fds[1]);
    waitForChildAndExit(fds[0], child);
  }
  ::close(fds[0]);
  readinessFd = fds[1];
  ::setsid();
  if (::chdir("/") != 0) {
    // Staying in the old directory is harmless; only absolute paths are used after this.
  }
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::close(devNull);
  }
}

StatusCode writePidFile(const std::string& pidFile) {
  const std::string contents = std::to_string(::getpid()) + "\n";
  if (pidFile.size() >= sizeof(pidFilePath) || contents.size() > sizeof(pidFileContents)) {
    errno = ENAMETOOLONG;
    return kBadValue;
  }
  // A fresh file of a name nobody can guess (mkostemp creates it with
  // O_EXCL), renamed over the pid file: a symbolic link planted at either
  // name is never followed, and rename replaces a link rather than its target.
  std::string temporary = pidFile + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return kBadValue;
  if (::fchmod(fd, 0644) != 0) {
    const int failure = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = failure;
    return kBadValue;
  }
  const bool written = writeWholeFile(fd, contents.data(), contents.size());
  const int writeError = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), pidFile.c_str()) != 0) {
    const int failure = written ? errno : writeError;
    ::unlink(temporary.c_str());
    errno = failure;
    return kBadValue;
  }
  std::memcpy(pidFilePath, pidFile.c_str(), pidFile.size() + 1);
  std::memcpy(pidFileContents, contents.data(), contents.size());
  pidFileLength.store(contents.size());
  return kOk;
}

void announceReady() {
  (void)notifySystemd("READY=1");
  if (readinessFd >= 0) {
    writeWholeFile(readinessFd, "R", 1);
    ::close(readinessFd);
    readinessFd = -1;
  }
}

void announceStopping() { (void)notifySystemd("STOPPING=1"); }

void withdrawPidFile() {
  const size_t length = pidFileLength.exchange(0);
  if (length == 0) return;
  const int savedErrno = errno;
  const int fd = ::open(pidFilePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    char found[sizeof(pidFileContents) + 1];
    const ssize_t n = ::read(fd, found, sizeof(found));
    ::close(fd);
    if (n == static_cast<ssize_t>(length) && std::memcmp(found, pidFileContents, length) == 0) {
      ::unlink(pidFilePath);
    }
  }
  errno = savedErrno;
}

}  // namespace quorvel
