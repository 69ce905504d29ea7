// How one log line looks at each destination: the level words, the
// timestamped file form, the terminal form and the datagram the system log
// reads. Pure functions over plain values; thread-safe.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

namespace quorvel {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// "debug", "info", "warning", "error".
const char* logLevelName(LogLevel level);

// The syslog(3) priority of a line at level from a daemon: LOG_DAEMON with
// the matching severity (LOG_DEBUG ... LOG_ERR).
int systemLogPriority(LogLevel level);

// Lines longer than this are cut (and end in "..."): a whole line then fits
// in one write that a pipe takes at once or not at all (PIPE_BUF).
inline constexpr size_t kMaxLogLineBytes = 4000;

// "PROGRAM: LEVEL: TEXT\n", for standard error.
std::string terminalLogLine(std::string_view program, LogLevel level, std::string_view text);

// "<N>TEXT\n", for standard error when it is systemd's journal: the journal
// takes the level from the "<N>" prefix (sd-daemon(3)) and adds the program's
// name and pid itself.
std::string journalLogLine(LogLevel level, std::string_view text);

// "2026-12-08T10:38:06" in UTC, then "." and the first `digits` decimal
// digits of `fraction` (a count of 10^-digits seconds), then "Z".
std::string utcTimestamp(time_t seconds, long fraction, int digits);

// "2026-12-08T10:38:06.123Z PROGRAM: LEVEL: TEXT\n", for --log-file: the time
// in UTC, so lines from machines in other zones sort and compare as they are.
std::string fileLogLine(const timespec& now, std::string_view program, LogLevel level,
                        std::string_view text);

// "<PRI>Mmm dd hh:mm:ss PROGRAM[PID]: TEXT", the datagram the local system
// log (/dev/log) reads: local time, as syslog(3) sends it; the level travels
// in PRI.
std::string systemLogDatagram(const timespec& now, std::string_view program, pid_t pid,
                              LogLevel level, std::string_view text);

}  // namespace quorvel
