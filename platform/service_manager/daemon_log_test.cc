/*
 * Checks the captured log's line format, then quoteName's escaping against fixed pairs of name and
 * expected result.
 */
#include "service_manager/daemon_log.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::manager {
namespace {

// Two lines must arrive in order, each behind the prefix and ended by a newline, with no level in
// the captured text.
TEST(DaemonLog, WritesEachLineWholeBehindTheProgramName) {
  std::string captured;
  DaemonLog log(false, &captured);
  log.line("listening on /x");
  log.line("stopping");
  EXPECT_EQ(captured,
            "quorvel-service-manager: listening on /x\nquorvel-service-manager: stopping\n");
  EXPECT_FALSE(log.verbose());
}

TEST(DaemonLog, QuotesNamesWithEveryUnprintableUnitEscaped) {
  struct Case {
    std::u16string name;
    const char* quoted;
  };
  const Case cases[] = {
      {u"demo.IEcho", "\"demo.IEcho\""},
      {u"", "\"\""},
      {u"a\nb", "\"a\\u000ab\""},
      {u"\x1b[31mred", "\"\\u001b[31mred\""},
      {u"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {u"caf\x00e9 \xd83d\xde00 \x007f", "\"caf\\u00e9 \\ud83d\\ude00 \\u007f\""},
  };
  for (const Case& test : cases) EXPECT_EQ(quoteName(test.name), test.quoted);
}

}  // namespace
}  // namespace quorvel::manager
