/*
 * Reads the sd_listen_fds variables, removes them from the environment, and takes descriptor 3
 * only when they name this process and exactly one descriptor. Missing variables, or variables
 * meant for another process, give kNone; malformed ones, or a count other than one, give kBad with
 * a one-line message.
 */
#include "service_manager/socket_activation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace quorvel::manager {
namespace {

// The first descriptor systemd passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedDescriptor = 3;

std::optional<long> readNumber(const char* text) {
  // The leading-digit check rejects empty text, signs and leading spaces, all of which strtol
  // would otherwise accept.
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // errno catches overflow, and *end catches trailing text such as "1x".
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

void forgetVariables() {
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
}

}  // namespace

Activation takePassedSocket(UniqueFd* socket, std::string* error) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  if (pidText == nullptr && countText == nullptr) return Activation::kNone;
  const std::optional<long> pid = readNumber(pidText);
  const std::optional<long> count = readNumber(countText);
  // The variables are cleared before any check, so a bad or foreign setting never reaches anything
  // this process starts later.
  forgetVariables();
  if (!pid || !count) {
    *error = "LISTEN_PID and LISTEN_FDS must both be set to numbers for socket activation";
    return Activation::kBad;
  }
  // A zero count, like a foreign pid, means nothing was passed to this process.
  if (*pid != ::getpid() || *count == 0) return Activation::kNone;
  if (*count != 1) {
    *error = "socket activation passed " + std::to_string(*count) +
             " descriptors; exactly one listening socket is served";
    return Activation::kBad;
  }
  // F_SETFD fails when descriptor 3 is not open; setting FD_CLOEXEC also stops the listening
  // socket from leaking into programs this process execs.
  if (::fcntl(kFirstPassedDescriptor, F_SETFD, FD_CLOEXEC) != 0) {
    *error = "socket activation named descriptor 3, which is not open";
    return Activation::kBad;
  }
  *socket = UniqueFd(kFirstPassedDescriptor);
  return Activation::kPassed;
}

}  // namespace quorvel::manager
