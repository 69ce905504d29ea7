// tolvane call against a private service manager and quorvel-test-service:
// the exact request each service received (from its transaction log), what
// each stream got and the exit status, for requests, argument errors,
// missing services, failed transactions and intent records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/tool_expectations.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

// The log entry of the interface query the tool sends to alpha before anything else; every test
// that reaches alpha expects it as the first entry.
const std::string kQueryEntry = std::string("alpha") + kQueryLogSuffix;

// Builds the tool's path, then "call", then the words, so {"alpha", "4"} becomes {toolPath(),
// "call", "alpha", "4"}.
std::vector<std::string> callLine(const std::vector<std::string>& words) {
  std::vector<std::string> line = toolLine({"call"});
  line.insert(line.end(), words.begin(), words.end());
  return line;
}

// The entry the test service logs for a user transaction to alpha.
std::string alphaEntry(const std::string& code, const std::string& items) {
  // With no items the entry ends at the token, as in "alpha code=4 flags=0 Parcel(token
  // \"quorvel.test.ITest\")"; with "i32 1" it ends "..., i32 1)".
  return "alpha code=" + code + " flags=0 Parcel(token \"quorvel.test.ITest\"" +
         (items.empty() ? "" : ", " + items) + ")";
}

// Each test gets its own private manager, and the tool reaches it only through the environment
// that manager_.env() supplies.
class ToolCall : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.started()) << manager_.log(); }

  CommandResult call(const std::vector<std::string>& words) {
    return runCommand(callLine(words), manager_.env());
  }
  // Both streams come back in one string in the order they were written, for tests where the
  // result line must come before the failure line.
  CommandResult callCombined(const std::vector<std::string>& words) {
    return runCombined(callLine(words), manager_.env());
  }

  PrivateServiceManager manager_;
};

using cases::ArgumentErrorCase;
using cases::SentCase;

class ToolCallSends : public ToolCall, public ::testing::WithParamInterface<SentCase> {};

// The service always replies i32 5, so the output is the same for every case; only the logged
// request differs, matching the case's code and items after the query.
TEST_P(ToolCallSends, ExactlyTheRequestTheWordsDescribe) {
  TestService alpha(manager_, {"alpha"}, {"--reply", "i32 5"});
  ASSERT_TRUE(alpha.started());
  std::vector<std::string> words = {"alpha"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  const CommandResult result = call(words);
  EXPECT_EQ(result.out, "Result: Parcel(i32 5)\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  // Waits for two entries (the query and the request), so a request that arrives late still
  // counts.
  EXPECT_EQ(transactionsAfter(alpha, 2),
            std::vector<std::string>(
                {kQueryEntry, alphaEntry(std::to_string(GetParam().code), GetParam().items)}));
}

INSTANTIATE_TEST_SUITE_P(Requests, ToolCallSends, ::testing::ValuesIn(cases::sentCases()));
INSTANTIATE_TEST_SUITE_P(Intents, ToolCallSends, ::testing::ValuesIn(cases::intentCallsSent()));

class ToolCallArgumentError : public ToolCall,
                              public ::testing::WithParamInterface<ArgumentErrorCase> {};

// Bad argument words are found only after the interface query has gone out, so the log holds that
// query and nothing more, with the usage text and exit status 10.
TEST_P(ToolCallArgumentError, SendsNothingAfterTheInterfaceQuery) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  std::vector<std::string> words = {"alpha"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  const CommandResult result = call(words);
  EXPECT_EQ(result.out, kUsageText);
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_EQ(result.exitCode, 10);
  EXPECT_EQ(transactionsAfter(alpha, 1), std::vector<std::string>({kQueryEntry}));
}

INSTANTIATE_TEST_SUITE_P(Words, ToolCallArgumentError,
                         ::testing::ValuesIn(cases::argumentErrorCases()));
INSTANTIATE_TEST_SUITE_P(Intents, ToolCallArgumentError,
                         ::testing::ValuesIn(cases::intentCallErrors()));

// The tool stops before contacting any service, so alpha's log stays empty whether or not alpha
// has finished starting.
TEST_F(ToolCall, AsksForServiceAndCodeWordsWithoutContactingAnyService) {
  TestService alpha(manager_, {"alpha"});
  struct {
    std::vector<std::string> words;
    std::string err;
  } const cases[] = {
      {{}, "tolvane: No service specified for call\n"},
      {{"alpha"}, "tolvane: No code specified for call\n"},
  };
  for (const auto& c : cases) {
    const CommandResult result = call(c.words);
    EXPECT_EQ(result.out, kUsageText);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exitCode, 10);
  }
  EXPECT_TRUE(alpha.transactions().empty());
}

// An unregistered name, a service started with an empty --token, and one whose interface query
// fails with dead-object all give the same one-line report, with no usage text.
TEST_F(ToolCall, ReportsAServiceThatDoesNotExistWithoutUsageOrUserTransaction) {
  TestService silent(manager_, {"alpha"}, {"--token", ""});
  TestService failing(manager_, {"failing"}, {"--fail-query", "dead-object"});
  ASSERT_TRUE(silent.started() && failing.started());
  struct {
    std::string service;
    const TestService* log;
  } const cases[] = {{"missing", nullptr}, {"alpha", &silent}, {"failing", &failing}};
  for (const auto& c : cases) {
    const CommandResult result = call({c.service, "3", "i32", "7"});
    EXPECT_EQ(result.out, "") << c.service;
    EXPECT_EQ(result.err, "tolvane: Service " + c.service + " does not exist\n");
    EXPECT_EQ(result.exitCode, 10);
  }
  // The two services that exist still received the interface query; only the user transaction is
  // never sent.
  EXPECT_EQ(transactionsAfter(silent, 1), std::vector<std::string>({kQueryEntry}));
  EXPECT_EQ(transactionsAfter(failing, 1),
            std::vector<std::string>({std::string("failing") + kQueryLogSuffix}));
}

struct FailedCase {
  std::vector<std::string> serviceOptions;
  // stdout and stderr interleaved as the tool wrote them.
  std::string output;  // both streams, in the order written
};

class ToolCallFailedTransaction : public ToolCall,
                                  public ::testing::WithParamInterface<FailedCase> {};

// Whatever way the transaction fails, the request is logged and the tool prints the result line
// first, then the failure, and exits with 10.
TEST_P(ToolCallFailedTransaction, ReportsTheFailureAfterTheResultLineWithStatusTen) {
  TestService alpha(manager_, {"alpha"}, GetParam().serviceOptions);
  ASSERT_TRUE(alpha.started());
  const CommandResult result = callCombined({"alpha", "4", "i32", "1"});
  EXPECT_EQ(result.out, GetParam().output);
  EXPECT_EQ(result.exitCode, 10);
  EXPECT_EQ(transactionsAfter(alpha, 2),
            std::vector<std::string>({kQueryEntry, alphaEntry("4", "i32 1")}));
}

// Statuses without a name print as "unknown status" with their number; a failed reply still prints
// the items it carried, and a malformed one prints the items read before the marker for the byte
// where parsing stopped.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolCallFailedTransaction,
    ::testing::Values(
        FailedCase{{"--fail", "dead-object"},
                   "Result: Parcel()\ntolvane: Transaction failed: dead object (-32)\n"},
        FailedCase{{"--fail", "-1000"},
                   "Result: Parcel()\ntolvane: Transaction failed: unknown status (-1000)\n"},
        FailedCase{{"--fail", "7", "--reply", "s16 partial"},
                   "Result: Parcel(s16 \"partial\")\n"
                   "tolvane: Transaction failed: unknown status (7)\n"},
        FailedCase{{"--reply", "i32 7", "--malformed-reply"},
                   "Result: Parcel(i32 7, <malformed at byte 5>)\n"
                   "tolvane: Transaction failed: malformed message (-71)\n"}));

TEST(ToolCallTimeout, ReportsAServiceThatNeverAnswers) {
  // A 200 ms call timeout keeps this test short, because the service never answers.
  PrivateServiceManager manager({"--call-timeout-ms", "200"});
  ASSERT_TRUE(manager.started()) << manager.log();
  TestService alpha(manager, {"alpha"}, {"--hang"});
  ASSERT_TRUE(alpha.started());
  const CommandResult result = runCombined(callLine({"alpha", "4"}), manager.env());
  // Even on timeout the tool prints an empty result line before the failure.
  EXPECT_EQ(result.out, "Result: Parcel()\ntolvane: Transaction failed: timed out (-110)\n");
  EXPECT_EQ(result.exitCode, 10);
  EXPECT_EQ(alpha.transactions(), std::vector<std::string>({kQueryEntry, alphaEntry("4", "")}));
}

// The service exits on receiving the call, so the tool sees a dead object rather than a timeout.
TEST_F(ToolCall, ReportsAServiceThatDiesDuringTheCall) {
  TestService alpha(manager_, {"alpha"}, {"--exit-on-call"});
  ASSERT_TRUE(alpha.started());
  const CommandResult result = call({"alpha", "4"});
  EXPECT_EQ(result.out, "Result: Parcel()\n");
  EXPECT_EQ(result.err, "tolvane: Transaction failed: dead object (-32)\n");
  EXPECT_EQ(result.exitCode, 10);
  // The request reached the service before it died.
  EXPECT_EQ(alpha.transactions(), std::vector<std::string>({kQueryEntry, alphaEntry("4", "")}));
}

// Five strings of 120,000 characters give 600,000 UTF-16 units, 1,200,000 bytes, which is above 1
// MiB (1,048,576); the tool refuses while building the request, so alpha logs only the query.
TEST_F(ToolCall, RefusesARequestOverTheParcelLimitWithoutSendingIt) {
  TestService alpha(manager_, {"alpha"});
  ASSERT_TRUE(alpha.started());
  // Five strings of 120,000 characters: about 1.2 MB of UTF-16, over the 1 MiB limit,
  // while each word stays under the kernel's limit for one argument.
  std::vector<std::string> words = {"alpha", "3"};
  // Each pass adds a type word and its value, so no single argument grows past 120,000 bytes.
  for (int i = 0; i < 5; ++i) {
    words.push_back("s16");
    words.push_back(std::string(120000, 'x'));
  }
  const CommandResult result = call(words);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: Unable to build the request: message too large (-90)\n");
  EXPECT_EQ(result.exitCode, 10);
  EXPECT_EQ(transactionsAfter(alpha, 1), std::vector<std::string>({kQueryEntry}));
}

TEST_F(ToolCall, PrintsEveryItemTypeOfAReply) {
  // Covers each reply item type, including a negative i32 and i64, a string and null.
  TestService alpha(manager_, {"alpha"}, {"--reply", "i32 -7 i64 -5 s16 hi null"});
  ASSERT_TRUE(alpha.started());
  const CommandResult result = call({"alpha", "1"});
  EXPECT_EQ(result.out, "Result: Parcel(i32 -7, i64 -5, s16 \"hi\", null)\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

// The newline inside the request's string comes back escaped as \n, so the reply stays on one
// line.
TEST_F(ToolCall, EchoesTheRequestBackThroughAnEchoingService) {
  TestService alpha(manager_, {"alpha"}, {"--echo"});
  ASSERT_TRUE(alpha.started());
  const CommandResult result = call({"alpha", "2", "s16", "line\nbreak", "i32", "-1", "null"});
  EXPECT_EQ(result.out, "Result: Parcel(s16 \"line\\nbreak\", i32 -1, null)\n");
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace tolvane::testing
