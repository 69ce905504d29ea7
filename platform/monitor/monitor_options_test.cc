/*
 * Tests parseMonitorOptions on argv built from words by an ArgumentVector, checking the outcome,
 * the options and the one-line error. parse() copies the socket path onto the error string before
 * the ArgumentVector that owns argv is destroyed, so no check reads freed memory. A successful
 * parse leaves the error otherwise empty, which is why the first test can compare it with the
 * path.
 */
#include "monitor/monitor_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_support/argument_vector.h"

namespace quorvel::monitor {
namespace {

struct Parsed {
  ParseOutcome outcome;
  MonitorOptions options;
  std::string error;
};

Parsed parse(std::vector<std::string> words) {
  ArgumentVector arguments(std::move(words), kProgram);
  Parsed parsed;
  parsed.outcome =
      parseMonitorOptions(arguments.argc(), arguments.argv(), &parsed.options, &parsed.error);
  // The values point into argv: keep what the checks read.
  if (parsed.options.socketPath != nullptr) parsed.error += parsed.options.socketPath;
  return parsed;
}

TEST(MonitorOptions, ReadTheSocketTheFormatAndTheNames) {
  const Parsed all = parse({});
  EXPECT_EQ(all.outcome, ParseOutcome::kRun);
  EXPECT_FALSE(all.options.json);
  EXPECT_TRUE(all.options.names.empty());
  EXPECT_EQ(all.options.socketPath, nullptr);

  const Parsed some = parse({"--json", "echo", "--socket", "/tmp/s", "settings"});
  EXPECT_EQ(some.outcome, ParseOutcome::kRun);
  EXPECT_TRUE(some.options.json);
  // The error holds only the socket path, because parse() appended it to an empty error.
  EXPECT_EQ(some.error, "/tmp/s");
  EXPECT_EQ(some.options.names, (std::vector<std::u16string>{u"echo", u"settings"}));
}

TEST(MonitorOptions, ReportEachUsageErrorInOneLine) {
  // In the first case --help ends the scan before --bogus is read, so the outcome is kHelp with no
  // error. "--js" is refused although it begins "--json", since abbreviations are rejected, and
  // "--socket=" gives an empty path, which counts as a missing value.
  const struct {
    std::vector<std::string> words;
    ParseOutcome outcome;
    const char* error;
  } cases[] = {
      {{"--help", "--bogus"}, ParseOutcome::kHelp, ""},
      {{"--version"}, ParseOutcome::kVersion, ""},
      {{"--bogus"}, ParseOutcome::kUsageError, "unknown option: --bogus"},
      {{"-x"}, ParseOutcome::kUsageError, "unknown option: -x"},
      {{"--socket"}, ParseOutcome::kUsageError, "option needs a value: --socket"},
      {{"--socket="}, ParseOutcome::kUsageError, "option needs a value: --socket"},
      {{"--js"}, ParseOutcome::kUsageError, "unknown option: --js"},
      {{"echo", ""}, ParseOutcome::kUsageError, "'' is not a valid service name"},
      {{"a\tb"}, ParseOutcome::kUsageError, "'a\tb' is not a valid service name"},
      {std::vector<std::string>(65, "echo"), ParseOutcome::kUsageError,
       "at most 64 names can be watched"},
  };
  // Every case has at least one word, so front() is valid as a label for a failure.
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.words);
    EXPECT_EQ(parsed.outcome, c.outcome) << c.words.front();
    EXPECT_EQ(parsed.error, c.error) << c.words.front();
  }
}

}  // namespace
}  // namespace quorvel::monitor
