#include "program_support/background_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel {
namespace {

// Write end of the pipe the waiting parent reads; -1 when nobody waits.
int readinessFd = -1;

bool writeWholeFile(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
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

StatusCode announceReady(const char* pidFile) {
  if (pidFile != nullptr) {
    const std::string temporary = std::string(pidFile) + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return kBadValue;
    const bool written = writeWholeFile(fd, std::to_string(::getpid()) + "\n");
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), pidFile) != 0) {
      ::unlink(temporary.c_str());
      return kBadValue;
    }
  }
  if (readinessFd >= 0) {
    writeWholeFile(readinessFd, "R");
    ::close(readinessFd);
    readinessFd = -1;
  }
  return kOk;
}

}  // namespace quorvel
