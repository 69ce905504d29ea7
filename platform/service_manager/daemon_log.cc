/*
 * Each line goes to the program log when one was given, else into a test's string; quoteName
 * renders a service name as quoted printable ASCII.
 */
#include "service_manager/daemon_log.h"

#include <cstdio>

namespace quorvel::manager {

void DaemonLog::write(LogLevel level, std::string_view text) {
  // The output log takes precedence, and only it receives the level. Captured lines carry no
  // level, and when both pointers are null the line is dropped.
  if (output_ != nullptr) {
    output_->write(level, text);
  } else if (captured_ != nullptr) {
    captured_->append(kLogPrefix).append(text).push_back('\n');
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
      // Seven characters and the NUL: a 16-bit code unit never needs more than four hex digits.
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(unit));
      quoted.append(escape);
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace quorvel::manager
