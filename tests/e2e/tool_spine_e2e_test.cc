// The tolvane binary against a private service manager and test services in
// other processes: option scan, dispatch, usage text, check and list, with
// the exact bytes of each stream, the exit status and the transactions each
// service received; and what a full disk, a closed descriptor or a closed
// pipe on standard output make of a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/tool_expectations.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

class ToolSpine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.started()) << manager_.log(); }

  CommandResult tool(const std::vector<std::string>& words) {
    return runCommand(toolLine(words), manager_.env());
  }

  PrivateServiceManager manager_;
};

using cases::UsageCase;

class ToolSpineUsage : public ToolSpine, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ToolSpineUsage, PrintsTheUsageTextOnStandardOutputAndRunsNoCommand) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started()) << alpha.pid();
  const CommandResult result = tool(GetParam().words);
  EXPECT_EQ(result.out, kUsageText);
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_EQ(result.exitCode, GetParam().status);
  // No command ran, so the service was never asked for its token.
  EXPECT_TRUE(alpha.transactions().empty());
}

INSTANTIATE_TEST_SUITE_P(Tool, ToolSpineUsage, ::testing::ValuesIn(cases::usageCases()));

TEST_F(ToolSpine, LetsGetoptReportAnUnknownOptionBeforeTheUsageText) {
  TestService alpha(manager_, {"alpha"});
  const CommandResult separate = tool({"-x", "list"});
  EXPECT_EQ(separate.out, kUsageText);
  EXPECT_EQ(separate.exitCode, 0);
  // The wording is the C library's; it names the option on one line.
  EXPECT_NE(separate.err.find("-- 'x'\n"), std::string::npos) << separate.err;
  EXPECT_EQ(separate.err.find('\n'), separate.err.size() - 1) << separate.err;

  const CommandResult combined = runCombined(toolLine({"-x", "list"}), manager_.env());
  EXPECT_EQ(combined.out, separate.err + kUsageText);
  EXPECT_EQ(combined.exitCode, 0);
  EXPECT_TRUE(alpha.transactions().empty());
}

TEST_F(ToolSpine, KeepsTheOrderOfBothStreamsOnOnePipe) {
  const CommandResult combined = runCombined(toolLine({"frobnicate"}), manager_.env());
  EXPECT_EQ(combined.out, std::string("tolvane: Unknown command frobnicate\n") + kUsageText);
  EXPECT_EQ(combined.exitCode, 10);
}

TEST_F(ToolSpine, HandsWordsAfterTheCommandToItAsOrdinaryWords) {
  TestService alpha(manager_, {"alpha"});
  const CommandResult listed = tool({"list", "-h"});
  EXPECT_EQ(listed.out, "Found 1 services:\n0\talpha: [quorvel.test.ITest]\n");
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.exitCode, 0);

  const CommandResult checked = tool({"check", "-h"});
  EXPECT_EQ(checked.out, "Service -h: not found\n");
  EXPECT_EQ(checked.exitCode, 0);

  // "--" ends the options; the word after it is the command.
  const CommandResult afterDashes = tool({"--", "check", "-h"});
  EXPECT_EQ(afterDashes.out, "Service -h: not found\n");
  EXPECT_EQ(afterDashes.exitCode, 0);
}

struct NoManagerCase {
  std::vector<std::string> words;
};

// Names a case by its words in test output.
void PrintTo(const NoManagerCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.words); }

class ToolWithoutManager : public ::testing::TestWithParam<NoManagerCase> {};

TEST_P(ToolWithoutManager, PrintsOnlyTheManagerMessageAndEndsWithStatusTwenty) {
  TempDir dir;
  const CommandResult result =
      runCommand(toolLine(GetParam().words), {"QUORVEL_SERVICE_MANAGER=" + dir.file("none.sock")});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: Unable to get default service manager!\n");
  EXPECT_EQ(result.exitCode, 20);
}

INSTANTIATE_TEST_SUITE_P(Tool, ToolWithoutManager,
                         ::testing::Values(NoManagerCase{{}}, NoManagerCase{{"-h"}},
                                           NoManagerCase{{"-x"}}, NoManagerCase{{"list"}},
                                           NoManagerCase{{"check", "alpha"}},
                                           NoManagerCase{{"call", "alpha", "1"}},
                                           NoManagerCase{{"frobnicate"}}));

TEST_F(ToolSpine, ChecksANameWithoutSendingItAnything) {
  TestService alpha(manager_, {"alpha"});
  struct {
    std::vector<std::string> words;
    std::string out;
  } const cases[] = {
      {{"check", "alpha"}, "Service alpha: found\n"},
      {{"check", "alpha", "extra", "words"}, "Service alpha: found\n"},
      {{"check", "beta"}, "Service beta: not found\n"},
      {{"check", "Alpha"}, "Service Alpha: not found\n"},
  };
  for (const auto& c : cases) {
    const CommandResult result = tool(c.words);
    EXPECT_EQ(result.out, c.out) << c.words[1];
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
  }
  EXPECT_TRUE(alpha.transactions().empty());
}

TEST_F(ToolSpine, ListsOnlyTheHeaderWhenNothingIsRegistered) {
  const CommandResult result = tool({"list"});
  EXPECT_EQ(result.out, "Found 0 services:\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

TEST_F(ToolSpine, ListsEveryServiceInOrderAskingEachNameOnce) {
  TestService first(manager_, {"beta", "alpha"});
  TestService second(manager_, {"gamma"}, {"--token", "demo.IGamma"});
  ASSERT_TRUE(first.started() && second.started());
  const CommandResult result = tool({"list"});
  EXPECT_EQ(result.out,
            "Found 3 services:\n"
            "0\talpha: [quorvel.test.ITest]\n"
            "1\tbeta: [quorvel.test.ITest]\n"
            "2\tgamma: [demo.IGamma]\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(transactionsAfter(first, 2), std::vector<std::string>({
                                             std::string("alpha") + kQueryLogSuffix,
                                             std::string("beta") + kQueryLogSuffix,
                                         }));
  EXPECT_EQ(transactionsAfter(second, 1),
            std::vector<std::string>({std::string("gamma") + kQueryLogSuffix}));
}

TEST_F(ToolSpine, ListsAnEmptyTokenForAFailingQueryOrAnEmptyToken) {
  TestService failing(manager_, {"failing"}, {"--fail-query", "dead-object"});
  TestService silent(manager_, {"silent"}, {"--token", ""});
  ASSERT_TRUE(failing.started() && silent.started());
  const CommandResult result = tool({"list"});
  EXPECT_EQ(result.out, "Found 2 services:\n0\tfailing: []\n1\tsilent: []\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(transactionsAfter(failing, 1),
            std::vector<std::string>({std::string("failing") + kQueryLogSuffix}));
  EXPECT_EQ(transactionsAfter(silent, 1),
            std::vector<std::string>({std::string("silent") + kQueryLogSuffix}));
}

TEST_F(ToolSpine, KeepsItsOutputOutOfTheManagerConnectionWhenAStreamIsClosed) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  // With standard output or error closed, the manager connection could take
  // its descriptor and the tool's text would go to the manager instead. A
  // closed standard output is a failed write, told on standard error.
  struct Case {
    const char* redirect;
    int status;
    const char* err;
  };
  for (const Case& c : {Case{"exec >&-", 10, "tolvane: write error: Bad file descriptor\n"},
                        Case{"exec 2>&-", 0, ""}}) {
    const CommandResult result =
        runCommand({"/bin/sh", "-c", std::string(c.redirect) + "; exec \"$0\" list", toolPath()},
                   manager_.env());
    EXPECT_EQ(result.exitCode, c.status) << c.redirect;
    EXPECT_EQ(result.err, c.err) << c.redirect;
  }
  // A round trip through the single-threaded manager: whatever the runs above
  // sent it has been read by the time this answers.
  EXPECT_EQ(tool({"check", "alpha"}).out, "Service alpha: found\n");
  EXPECT_EQ(manager_.log().find("dropped"), std::string::npos) << manager_.log();
}

TEST_F(ToolSpine, ReportsAFullDiskAndKeepsEveryOtherStatus) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  struct Case {
    std::string words;
    std::string err;
  };
  const std::string full = "tolvane: write error: No space left on device\n";
  // A run that succeeded fails with 10; one that failed already keeps its 10.
  for (const Case& c :
       {Case{"call alpha 1 i32 5", full},
        Case{"call alpha 1 i32", "tolvane: no integer supplied for 'i32'\n" + full}}) {
    const CommandResult result = runCommand(
        {"/bin/sh", "-c", "exec \"$0\" " + c.words + " >/dev/full", toolPath()}, manager_.env());
    EXPECT_EQ(result.exitCode, 10) << c.words;
    EXPECT_EQ(result.err, c.err) << c.words;
  }
}

TEST_F(ToolSpine, EndsQuietlyWhenTheReaderClosesThePipe) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  // The writer side first fills the pipe until the reader ("true") is gone,
  // so the tool's first write meets a closed pipe. By default SIGPIPE ends
  // the tool (status 141 in the shell); with SIGPIPE ignored it sees EPIPE
  // and ends with its own status. Never a message.
  const std::string fillUntilClosed = "trap '' PIPE; while printf x 2>/dev/null; do :; done; ";
  for (const std::string disposition : {"trap - PIPE; ", ""}) {
    const CommandResult result = runCommand(
        {"/bin/sh", "-c",
         "(" + fillUntilClosed + disposition + "\"$0\" list; echo \"status $?\" >&2) | true",
         toolPath()},
        manager_.env());
    EXPECT_EQ(result.err, disposition.empty() ? "status 0\n" : "status 141\n");
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST_F(ToolSpine, PrintsANonAsciiNameThatCheckFindsAgain) {
  const std::string name = "caf\xc3\xa9-\xf0\x9f\x98\x80";  // two- and four-byte characters
  TestService service(manager_, {name}, {"--token", "demo.I\xe2\x82\xac"});
  ASSERT_TRUE(service.started()) << service.pid();
  const CommandResult listed = tool({"list"});
  EXPECT_EQ(listed.out, "Found 1 services:\n0\t" + name + ": [demo.I\xe2\x82\xac]\n");
  EXPECT_EQ(listed.exitCode, 0);

  const std::string printed = listed.out.substr(listed.out.find('\t') + 1,
                                                listed.out.find(": [") - listed.out.find('\t') - 1);
  const CommandResult checked = tool({"check", printed});
  EXPECT_EQ(checked.out, "Service " + name + ": found\n");
  EXPECT_EQ(checked.exitCode, 0);
}

}  // namespace
}  // namespace tolvane::testing
