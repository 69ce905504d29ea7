// DaemonLog: the daemon's one-line messages, each with a level, handed to the
// program's log (standard error, a file or the system log: see
// program_support/program_log.h) or kept in memory, for tests. Also the
// escaping that keeps a hostile service name from writing control bytes into
// the log. Owned by main and borrowed by every part of the daemon; used from
// the daemon's one thread only.
#pragma once

#include <string>
#include <string_view>

#include "program_support/program_log.h"

namespace quorvel::manager {

inline constexpr std::string_view kProgramName = "quorvel-service-manager";
inline constexpr std::string_view kLogPrefix = "quorvel-service-manager: ";

class DaemonLog {
 public:
  // Lines go to output, which must outlive the log.
  DaemonLog(bool verbose, ProgramLog& output) : verbose_(verbose), output_(&output) {}
  // Lines are appended to *captured as "quorvel-service-manager: TEXT\n"
  // (without the level, which tests read from the real output); *captured
  // must outlive the log. A null pointer discards them.
  DaemonLog(bool verbose, std::string* captured) : verbose_(verbose), captured_(captured) {}

  // Per-transaction lines are written only when this is true (-v).
  bool verbose() const { return verbose_; }
  // An ordinary event: start, stop, a registration.
  void line(std::string_view text) { write(LogLevel::kInfo, text); }
  // A peer refused or dropped; something worth an administrator's look.
  void warning(std::string_view text) { write(LogLevel::kWarning, text); }
  // The daemon itself cannot go on as asked.
  void error(std::string_view text) { write(LogLevel::kError, text); }
  // One request, under -v.
  void debug(std::string_view text) { write(LogLevel::kDebug, text); }

 private:
  void write(LogLevel level, std::string_view text);

  bool verbose_;
  ProgramLog* output_ = nullptr;
  std::string* captured_ = nullptr;
};

// The name in double quotes, printable ASCII as it is and every other code
// unit (and the quote and backslash) as an escape: "a\u0007b\\".
std::string quoteName(const std::u16string& name);

}  // namespace quorvel::manager
