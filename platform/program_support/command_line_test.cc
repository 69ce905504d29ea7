/*
 * Tests parseCommandLine and helpText against one fixed set of declarations built by exampleLine.
 * The parse helper wraps a word list in an ArgumentVector and runs parseCommandLine with a handler
 * that records each option as "id=value" and refuses any --count but 7. It then collects the
 * outcome, the operands and the error text into a Parsed. Table-driven cases check the order in
 * which options are handed over, where parsing stops, the one-line error messages and the exact
 * layout of the help text.
 */
#include "program_support/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "program_support/argument_vector.h"

namespace quorvel {
namespace {

// The ids are the numbers in the recorded "id=value" strings, so kDaemon shows as 0 and kCount as
// 4.
enum Id { kDaemon, kVerbose, kSocket, kToken, kCount };

// Each option has a different shape: long only, letter only, long with a path value and default,
// long plus letter, and a help line that uses {default} twice. "{default}0" shows the placeholder
// is replaced wherever it stands, giving "at most 50".
CommandLine exampleLine() {
  return {
      .program = "example",
      .synopsis = "Usage: example [options] [NAME...]\nDoes little.\n",
      .options =
          {
              {.id = kDaemon, .name = "daemon", .help = "detach"},
              {.id = kVerbose, .letter = 'v', .help = "say more"},
              {.id = kSocket,
               .name = "socket",
               .value = OptionValue::kPath,
               .valueWord = "PATH",
               .help = "listen on PATH\n(default {default})",
               .defaultText = "/run/x.sock"},
              {.id = kToken,
               .name = "token",
               .letter = 't',
               .value = OptionValue::kText,
               .valueWord = "TEXT",
               .help = "report TEXT"},
              {.id = kCount,
               .name = "count",
               .value = OptionValue::kText,
               .valueWord = "N",
               .help = "count to N (default {default}, at most {default}0)",
               .defaultText = "5"},
          },
      .epilogue = "Runs until stopped.\n",
      .helpColumn = 18,
  };
}

struct Parsed {
  ParseOutcome outcome;
  std::vector<std::string> seen;  // "id=value" for each option handed over
  std::vector<std::string> operands;
  std::string error;
};

// With takesOperands false a null operand list is passed, which is how the refusal cases make any
// operand an error.
Parsed parse(std::vector<std::string> words, bool takesOperands = true) {
  ArgumentVector arguments(std::move(words), "example");
  Parsed parsed;
  std::vector<const char*> operands;
  const auto handle = [&](int id, const char* value, std::string* error) {
    // The handler's refusal is how a handler's own error text and a usage-error outcome are
    // checked.
    if (id == kCount && std::string(value) != "7") {
      *error = std::string("--count: '") + value + "' is not 7";
      return false;
    }
    // An option without a value arrives with a null value, recorded as "(none)", while an empty
    // value is recorded as "3=", so the two stay apart.
    parsed.seen.push_back(std::to_string(id) + "=" + (value != nullptr ? value : "(none)"));
    return true;
  };
  parsed.outcome = parseCommandLine(exampleLine(), arguments.argc(), arguments.argv(), handle,
                                    takesOperands ? &operands : nullptr, &parsed.error);
  // The operands point into arguments, which ends with this function, so they are copied to
  // strings here.
  parsed.operands.assign(operands.begin(), operands.end());
  return parsed;
}

// A value-taking option consumes the next word whatever it looks like, so "--socket --daemon"
// gives "2=--daemon". "--token=a=b" splits at the first "=". "-tY" takes the rest of the word,
// "-vv" repeats v, "--" ends the options, and a lone "-" is both a value and an operand.
TEST(CommandLine, HandsOverEachOptionInOrderAndKeepsTheOperands) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> seen;
    std::vector<std::string> operands;
  } cases[] = {
      {{}, {}, {}},
      {{"--daemon", "-v", "--socket", "/s", "--token=a=b"},
       {"0=(none)", "1=(none)", "2=/s", "3=a=b"},
       {}},
      {{"alpha", "--token", "", "beta", "-t", "x", "-tY", "-vv"},
       {"3=", "3=x", "3=Y", "1=(none)", "1=(none)"},
       {"alpha", "beta"}},
      {{"--socket", "--daemon"}, {"2=--daemon"}, {}},
      {{"--count=7", "--", "--daemon", "-v"}, {"4=7"}, {"--daemon", "-v"}},
      {{"-", "--token", "-"}, {"3=-"}, {"-"}},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.words);
    EXPECT_EQ(parsed.outcome, ParseOutcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.seen, c.seen) << testing::PrintToString(c.words);
    EXPECT_EQ(parsed.operands, c.operands) << testing::PrintToString(c.words);
  }
}

// POSIXLY_CORRECT is unset right after parsing, before the checks, so later tests see the usual
// environment.
TEST(CommandLine, ReadsOptionsAfterOperandsEvenWhenPosixlyCorrectIsSet) {
  ::setenv("POSIXLY_CORRECT", "1", 1);
  const Parsed parsed = parse({"alpha", "--daemon"});
  ::unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(parsed.seen, std::vector<std::string>{"0=(none)"});
  EXPECT_EQ(parsed.operands, std::vector<std::string>{"alpha"});
}

// The first help, version or error word decides the outcome, and later words are not read.
// "--version --bogus" is kVersion while "--bogus --help" is an error. "--count 8" fails in the
// handler before "--version" is reached.
TEST(CommandLine, StopsAtTheFirstHelpVersionOrError) {
  const struct {
    std::vector<std::string> words;
    ParseOutcome outcome;
  } cases[] = {
      {{"--help"}, ParseOutcome::kHelp},
      {{"alpha", "--help", "--bogus"}, ParseOutcome::kHelp},
      {{"--version", "--help"}, ParseOutcome::kVersion},
      {{"--version", "--bogus"}, ParseOutcome::kVersion},
      {{"--bogus", "--help"}, ParseOutcome::kUsageError},
      {{"--count", "8", "--version"}, ParseOutcome::kUsageError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.words).outcome, c.outcome) << testing::PrintToString(c.words);
  }
}

// Prefixes such as --sock or --hel are not taken as abbreviations. An unknown long option is
// echoed with its "=value". An empty value, whether "--socket=" or "--socket" "", counts as
// missing. -h is unknown because help has only a long form, and in "-vx" only the bad letter is
// named.
TEST(CommandLine, RefusesBadWordsWithOneLineSayingWhy) {
  const struct {
    std::vector<std::string> words;
    const char* error;
    bool takesOperands;
  } cases[] = {
      {{"--bogus"}, "unknown option: --bogus", true},
      {{"--bogus=1"}, "unknown option: --bogus=1", true},
      {{"-x"}, "unknown option: -x", true},
      {{"-h"}, "unknown option: -h", true},
      {{"-vx"}, "unknown option: -x", true},
      {{"--socket"}, "option needs a value: --socket", true},
      {{"--socket="}, "option needs a value: --socket", true},
      {{"--socket", ""}, "option needs a value: --socket", true},
      {{"alpha", "--token"}, "option needs a value: --token", true},
      {{"-t"}, "option needs a value: -t", true},
      {{"--sock", "/s"}, "unknown option: --sock", true},
      {{"--sock=/s"}, "unknown option: --sock=/s", true},
      {{"--sock"}, "unknown option: --sock", true},
      {{"--hel"}, "unknown option: --hel", true},
      {{"--daemon=yes"}, "option takes no value: --daemon", true},
      {{"--version=2"}, "option takes no value: --version", true},
      {{"--count", "8"}, "--count: '8' is not 7", true},
      {{"extra"}, "unexpected argument: extra", false},
      {{"--daemon", "--", "extra"}, "unexpected argument: extra", false},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.words, c.takesOperands);
    EXPECT_EQ(parsed.outcome, ParseOutcome::kUsageError) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
}

// The help text sits at column 18: "  --socket PATH" is 15 characters and is padded with 3 spaces.
// "  -t, --token TEXT" fills all 18, so its help moves to the next line. A "\n" in help continues
// at the same column, and --help and --version follow the declared options.
TEST(CommandLine, WritesTheHelpFromTheDeclarations) {
  EXPECT_EQ(helpText(exampleLine()),
            "Usage: example [options] [NAME...]\n"
            "Does little.\n"
            "\n"
            "  --daemon        detach\n"
            "  -v              say more\n"
            "  --socket PATH   listen on PATH\n"
            "                  (default /run/x.sock)\n"
            "  -t, --token TEXT\n"
            "                  report TEXT\n"
            "  --count N       count to N (default 5, at most 50)\n"
            "  --help          show this text\n"
            "  --version       show the version\n"
            "\n"
            "Runs until stopped.\n");
  // With helpColumn 0 the column becomes the longest entry plus two spaces: "  --version" is 11
  // characters, so the column is 13. The empty epilogue drops the closing blank line.
  CommandLine narrow = exampleLine();
  narrow.options.resize(1);
  narrow.epilogue = "";
  narrow.helpColumn = 0;
  EXPECT_EQ(helpText(narrow),
            "Usage: example [options] [NAME...]\n"
            "Does little.\n"
            "\n"
            "  --daemon   detach\n"
            "  --help     show this text\n"
            "  --version  show the version\n");
}

}  // namespace
}  // namespace quorvel
