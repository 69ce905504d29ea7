// DaemonLog: the daemon's one-line messages, each written whole to standard
// error (or kept in memory, for tests) behind the program's name. Also the
// escaping that keeps a hostile service name from writing control bytes into
// the log. Owned by main and borrowed by every part of the daemon; used from
// the daemon's one thread only.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::manager {

inline constexpr std::string_view kLogPrefix = "quorvel-service-manager: ";

class DaemonLog {
 public:
  // Lines go to standard error.
  explicit DaemonLog(bool verbose) : verbose_(verbose) {}
  // Lines are appended to *captured (each with its prefix and newline);
  // *captured must outlive the log. A null pointer discards them.
  DaemonLog(bool verbose, std::string* captured)
      : verbose_(verbose), captured_(captured), toStandardError_(false) {}

  // Per-transaction lines are written only when this is true (-v).
  bool verbose() const { return verbose_; }
  void line(std::string_view text);

 private:
  bool verbose_;
  std::string* captured_ = nullptr;
  bool toStandardError_ = true;
};

// The name in double quotes, printable ASCII as it is and every other code
// unit (and the quote and backslash) as an escape: "a\u0007b\\".
std::string quoteName(const std::u16string& name);

}  // namespace quorvel::manager
