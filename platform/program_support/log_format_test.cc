/*
 * Checks each formatter in log_format.cc against exact strings, using one fixed moment so the file
 * and datagram stamps are known in advance. The cases cover every level, control bytes, UTF-8
 * passing through unchanged, the length cap at its boundary, journal severity prefixes and syslog
 * priorities.
 */
#include "program_support/log_format.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// 2026-12-08 10:38:06.123456789 UTC.
constexpr timespec kMoment = {1796726286, 123456789};

TEST(LogFormat, PutsTheLevelAfterTheProgramAndKeepsEachLineOneLine) {
  struct Case {
    LogLevel level;
    std::string text;
    std::string line;
  };
  // "\n", "\r", "\t" and 0x7f each become one space, which is why two spaces stand between "lines"
  // and "and". The two UTF-8 bytes of "é" pass through unchanged.
  const Case cases[] = {
      {LogLevel::kInfo, "listening on /x", "prog: info: listening on /x\n"},
      {LogLevel::kWarning, "dropped pid 5", "prog: warning: dropped pid 5\n"},
      {LogLevel::kError, "cannot bind", "prog: error: cannot bind\n"},
      {LogLevel::kDebug, "list from pid 5", "prog: debug: list from pid 5\n"},
      {LogLevel::kInfo, "two\nlines\r\tand\x7f", "prog: info: two lines  and \n"},
      {LogLevel::kInfo, "caf\xc3\xa9", "prog: info: caf\xc3\xa9\n"},
  };
  for (const Case& test : cases)
    EXPECT_EQ(terminalLogLine("prog", test.level, test.text), test.line);
}

TEST(LogFormat, CutsOverlongLinesToFitOneAtomicPipeWrite) {
  const std::string line = terminalLogLine("p", LogLevel::kInfo, std::string(10000, 'x'));
  // The cap is on the text alone: 10000 bytes shrink to kMaxLogLineBytes - 3 plus "...", while
  // exactly kMaxLogLineBytes is kept whole.
  EXPECT_EQ(line, "p: info: " + std::string(kMaxLogLineBytes - 3, 'x') + "...\n");
  EXPECT_EQ(terminalLogLine("p", LogLevel::kInfo, std::string(kMaxLogLineBytes, 'y')),
            "p: info: " + std::string(kMaxLogLineBytes, 'y') + "\n");
}

TEST(LogFormat, PrefixesJournalLinesWithTheirSeverity) {
  EXPECT_EQ(journalLogLine(LogLevel::kError, "cannot bind"), "<3>cannot bind\n");
  EXPECT_EQ(journalLogLine(LogLevel::kWarning, "dropped"), "<4>dropped\n");
  EXPECT_EQ(journalLogLine(LogLevel::kInfo, "a\nb"), "<6>a b\n");
  EXPECT_EQ(journalLogLine(LogLevel::kDebug, "list"), "<7>list\n");
}

TEST(LogFormat, StampsFileLinesWithUtcMilliseconds) {
  EXPECT_EQ(fileLogLine(kMoment, "prog", LogLevel::kWarning, "late"),
            "2026-12-08T10:38:06.123Z prog: warning: late\n");
  // 7000000 nanoseconds is 7 milliseconds, which is printed zero-padded as "007".
  EXPECT_EQ(fileLogLine({kMoment.tv_sec, 7000000}, "prog", LogLevel::kInfo, "x"),
            "2026-12-08T10:38:06.007Z prog: info: x\n");
}

// TZ is set to UTC so the datagram's local-time stamp equals kMoment's UTC time on any machine.
// LOG_DAEMON is 24, so the priorities run from 27 for error to 31 for debug.
TEST(LogFormat, WritesSystemLogDatagramsAsSyslogDoesWithTheLevelInThePriority) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    LogLevel level;
    const char* priority;  // LOG_DAEMON (3 << 3) plus the severity
  };
  const Case cases[] = {{LogLevel::kDebug, "<31>"},
                        {LogLevel::kInfo, "<30>"},
                        {LogLevel::kWarning, "<28>"},
                        {LogLevel::kError, "<27>"}};
  for (const Case& test : cases) {
    EXPECT_EQ(systemLogDatagram(kMoment, "prog", 42, test.level, "a\nb"),
              std::string(test.priority) + "Dec  8 10:38:06 prog[42]: a b");
  }
}

}  // namespace
}  // namespace quorvel
