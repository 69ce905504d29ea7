/*
 * Formats one log message for each destination: a terminal line, a journal line with a "<N>"
 * severity prefix, a UTC-stamped file line and a syslog datagram in local time. Every form passes
 * the text through oneLine first, and the level reaches each form through logLevelName or
 * systemLogPriority.
 */
#include "program_support/log_format.h"

#include <syslog.h>

#include <cstdio>
#include <ctime>

namespace quorvel {
namespace {

// The text of one line: line breaks and other control bytes become spaces
// (a line must stay one line whatever a message carries) and the length is
// capped.
std::string oneLine(std::string_view text) {
  constexpr std::string_view kCut = "...";
  // The cap counts only the text, not the prefixes. For 10000 bytes it keeps 3997 and appends
  // "...", giving 4000, while text of exactly 4000 bytes is kept whole.
  const size_t keep = text.size() > kMaxLogLineBytes ? kMaxLogLineBytes - kCut.size() : text.size();
  std::string line(text.substr(0, keep));
  for (char& c : line) {
    // The cast keeps bytes of 0x80 and above, such as UTF-8, from reading as negative and being
    // turned into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (keep < text.size()) line.append(kCut);
  return line;
}

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  // This is reached only for a value outside the four enumerators.
  return "info";
}

int systemLogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return LOG_DAEMON | LOG_DEBUG;
    case LogLevel::kInfo:
      return LOG_DAEMON | LOG_INFO;
    case LogLevel::kWarning:
      return LOG_DAEMON | LOG_WARNING;
    case LogLevel::kError:
      return LOG_DAEMON | LOG_ERR;
  }
  return LOG_DAEMON | LOG_INFO;
}

std::string terminalLogLine(std::string_view program, LogLevel level, std::string_view text) {
  std::string line(program);
  line.append(": ").append(logLevelName(level)).append(": ").append(oneLine(text));
  line.push_back('\n');
  return line;
}

std::string journalLogLine(LogLevel level, std::string_view text) {
  // The severity alone: the facility is the unit's.
  return "<" + std::to_string(systemLogPriority(level) & LOG_PRIMASK) + ">" + oneLine(text) + "\n";
}

std::string utcTimestamp(time_t seconds, long fraction, int digits) {
  tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[96];
  // The "*" takes digits as the field width with zero padding, so 7 milliseconds at 3 digits
  // prints "007".
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d:%02d:%02d.%0*ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, digits, fraction);
  return stamp;
}

std::string fileLogLine(const timespec& now, std::string_view program, LogLevel level,
                        std::string_view text) {
  // Division truncates nanoseconds to milliseconds, so 123456789 becomes 123.
  return utcTimestamp(now.tv_sec, now.tv_nsec / 1000000, 3) + " " +
         terminalLogLine(program, level, text);
}

std::string systemLogDatagram(const timespec& now, std::string_view program, pid_t pid,
                              LogLevel level, std::string_view text) {
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  // RFC 3164's timestamp: "Dec  8 10:38:06" (the day padded with a space).
  if (std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local) == 0) stamp[0] = '\0';
  std::string datagram = "<" + std::to_string(systemLogPriority(level)) + ">" + stamp + " ";
  datagram.append(program).append("[").append(std::to_string(pid)).append("]: ");
  datagram.append(oneLine(text));
  return datagram;
}

}  // namespace quorvel
