#include "service_manager/daemon_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvel::manager {
namespace {

// One write() per line keeps lines whole when several processes share the
// stream; a short write (a pipe near full) continues where it stopped.
void writeAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return;  // nowhere left to report to
    written += static_cast<size_t>(result);
  }
}

}  // namespace

void DaemonLog::line(std::string_view text) {
  std::string whole;
  whole.reserve(kLogPrefix.size() + text.size() + 1);
  whole.append(kLogPrefix).append(text).push_back('\n');
  if (toStandardError_) {
    writeAll(STDERR_FILENO, whole);
  } else if (captured_ != nullptr) {
    captured_->append(whole);
  }
}

std::string quoteName(const std::u16string& name) {
  std::string quoted = "\"";
  for (const char16_t unit : name) {
    if (unit == u'"' || unit == u'\\') {
      quoted.push_back('\\');
      quoted.push_back(static_cast<char>(unit));
    } else if (unit >= 0x20 && unit < 0x7f) {
      quoted.push_back(static_cast<char>(unit));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(unit));
      quoted.append(escape);
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace quorvel::manager
