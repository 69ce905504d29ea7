// ProgramLog: where the daemon's and the service programs' log lines go, and
// the rule that writing one never blocks the program. Standard error in the
// foreground; after --daemon the system log, unless a log file was given.
// Every line carries its level (as "<N>" when standard error is systemd's
// journal, which reads it from there). A line the destination cannot take at once
// is dropped and counted, and the count is logged ahead of the next line
// that gets through ("N log lines dropped"). Owned by main; used from the
// program's one thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "program_support/log_format.h"
#include "program_support/log_stream.h"

namespace quorvel {

inline constexpr const char* kSystemLogSocketPath = "/dev/log";

class ProgramLog {
 public:
  // Lines go to standard error, behind "PROGRAM: LEVEL: ".
  explicit ProgramLog(std::string program);
  ProgramLog(const ProgramLog&) = delete;
  ProgramLog& operator=(const ProgramLog&) = delete;

  // --log-file: lines go to path (absolute: it is opened again on SIGHUP,
  // after the program may have changed directory), created 0640 and
  // appended to. False with *error holding one line when it cannot be opened.
  [[nodiscard]] bool useFile(const std::string& path, std::string* error);
  // After --daemon without a log file: the system log at socketPath.
  void useSystemLog(const std::string& socketPath = kSystemLogSocketPath);

  void write(LogLevel level, std::string_view text);

  // Opens the log file again (after log rotation renamed it) and logs that it
  // did, or why it could not; other destinations have nothing to reopen.
  void reopen();

  // Called once the program serves. Until then warnings and errors also go
  // to standard error when the log goes elsewhere, so that whoever started
  // the program sees why a start failed. With detached: the standard
  // streams stop pointing at the launcher's: standard input reads /dev/null,
  // standard output and error go to the log file, or /dev/null.
  void endStartup(bool detached);

 private:
  enum class Destination { kStandardError, kFile, kSystemLog };

  bool deliver(LogLevel level, std::string_view text);
  void pointStandardStreamsAtLog();

  std::string program_;
  Destination destination_ = Destination::kStandardError;
  LogStream standardError_;  // the destination, or the start-up copy of warnings
  bool standardErrorIsJournal_ = false;
  bool copyToStandardError_ = false;
  LogStream file_;
  std::string filePath_;
  std::unique_ptr<SystemLogSocket> systemLog_;
  bool streamsOnLogFile_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace quorvel
