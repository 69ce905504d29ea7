/*
 * Exercises the call command on the fake platform: each test runs a command line, then checks the
 * exit status, captured output and error, and the shared log of lookups and invocations. The
 * fixture registers alpha with a token and a default reply, and tables from tool_cases drive the
 * sent-request and argument-error suites.
 */
#include "tool/call_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/test_fakes.h"
#include "tool/tool_cases.h"
#include "tool/usage_text.h"

namespace tolvane {
namespace {

using cases::ArgumentErrorCase;
using cases::SentCase;
using quorvel::Parcel;
using quorvel::String16;
using testing::CallLog;
using testing::CapturedStreams;
using testing::FakePlatformTest;
using testing::FakeRemoteObject;

class CallCommandTest : public FakePlatformTest {
 protected:
  // Every call to alpha answers kOk with one item, which is why successful runs print Result:
  // Parcel(i32 5); tests that need another reply overwrite it.
  CallCommandTest() {
    Parcel reply;
    (void)reply.writeInt32(5);
    alpha_->answerCallsWith(quorvel::kOk, reply);
  }

  // "call alpha" followed by words.
  int callAlpha(const std::vector<std::string>& words) {
    std::vector<std::string> line = {"call", "alpha"};
    line.insert(line.end(), words.begin(), words.end());
    return run(line);
  }

  // Registered under the token that kToken spells out, so a call to alpha gets past the existence
  // test and reaches the request stage.
  quorvel::sp<FakeRemoteObject> alpha_ = manager_->registerService("alpha", "quorvel.test.ITest");
};

// The request a call sends: the token, then the items.
constexpr const char* kToken = "token \"quorvel.test.ITest\"";

// Formats a request as the fake prints it: items "i32 7" give Parcel(token "quorvel.test.ITest",
// i32 7), and no items give the token alone.
std::string request(const std::string& items) {
  return "Parcel(" + std::string(kToken) + (items.empty() ? "" : ", " + items) + ")";
}

class CallCommandSends : public CallCommandTest, public ::testing::WithParamInterface<SentCase> {};

TEST_P(CallCommandSends, TheTokenThenEveryArgumentGroupInOrder) {
  EXPECT_EQ(callAlpha(GetParam().words), 0);
  EXPECT_EQ(out(), "Result: Parcel(i32 5)\n");
  EXPECT_EQ(err(), "");
  // The first invocation is the interface query, made before the code word is read; the second
  // carries the user's code.
  EXPECT_EQ(calls_, CallLog({"lookup alpha", "invoke alpha 1598968902",
                             "invoke alpha " + std::to_string(GetParam().code)}));
  ASSERT_EQ(alpha_->invocations().size(), 2u);
  EXPECT_EQ(alpha_->invocations()[1].code, GetParam().code);
  EXPECT_EQ(alpha_->invocations()[1].flags, 0u);
  EXPECT_EQ(alpha_->invocations()[1].request, request(GetParam().items));
}

INSTANTIATE_TEST_SUITE_P(Requests, CallCommandSends, ::testing::ValuesIn(cases::sentCases()));
INSTANTIATE_TEST_SUITE_P(Intents, CallCommandSends, ::testing::ValuesIn(cases::intentCallsSent()));

class CallCommandArgumentError : public CallCommandTest,
                                 public ::testing::WithParamInterface<ArgumentErrorCase> {};

TEST_P(CallCommandArgumentError, SendsNothingButTheInterfaceQuery) {
  EXPECT_EQ(callAlpha(GetParam().words), 10);
  EXPECT_EQ(out(), kUsageText);
  EXPECT_EQ(err(), GetParam().err);
  // The query still goes out because runCallCommand asks for the token before buildRequest reads
  // any argument group.
  EXPECT_EQ(calls_, CallLog({"lookup alpha", "invoke alpha 1598968902"}));
}

INSTANTIATE_TEST_SUITE_P(Words, CallCommandArgumentError,
                         ::testing::ValuesIn(cases::argumentErrorCases()));
INSTANTIATE_TEST_SUITE_P(Intents, CallCommandArgumentError,
                         ::testing::ValuesIn(cases::intentCallErrors()));

// "call" alone leaves the cursor at the end; "call alpha" leaves one word, fewer than two, so the
// code message follows. Error text accumulates across both runs, and neither looks anything up.
TEST_F(CallCommandTest, AsksForTheServiceAndCodeWordsBeforeLookingAnythingUp) {
  EXPECT_EQ(run({"call"}), 10);
  EXPECT_EQ(err(), "tolvane: No service specified for call\n");
  EXPECT_EQ(run({"call", "alpha"}), 10);
  EXPECT_EQ(err(), "tolvane: No service specified for call\ntolvane: No code specified for call\n");
  EXPECT_EQ(out(), std::string(kUsageText) + kUsageText);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CallCommandTest, ReportsAnUnregisteredServiceWithoutUsageOrTransaction) {
  // The lookup finds nothing, so only the lookup is logged, and reportFailure prints no usage
  // text.
  EXPECT_EQ(run({"call", "beta", "3", "i32"}), 10);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "tolvane: Service beta does not exist\n");
  EXPECT_EQ(calls_, CallLog({"lookup beta"}));
}

TEST_F(CallCommandTest, TreatsAServiceWithoutATokenAsMissingAfterAskingItOnce) {
  // An empty token counts as a missing service, and so does a failed query even when it carries a
  // token; both runs still log the query.
  alpha_->answerQueryWith(quorvel::kOk, String16());
  EXPECT_EQ(callAlpha({"3", "i32", "7"}), 10);
  alpha_->answerQueryWith(quorvel::kDeadObject, String16("quorvel.test.ITest"));
  EXPECT_EQ(callAlpha({"3"}), 10);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(),
            "tolvane: Service alpha does not exist\ntolvane: Service alpha does not exist\n");
  EXPECT_EQ(calls_, CallLog({"lookup alpha", "invoke alpha 1598968902", "lookup alpha",
                             "invoke alpha 1598968902"}));
}

struct FailedCallCase {
  quorvel::StatusCode status;
  std::string message;
};

class CallCommandFailedTransaction : public CallCommandTest,
                                     public ::testing::WithParamInterface<FailedCallCase> {};

TEST_P(CallCommandFailedTransaction, PrintsTheResultThenTheFailureAndEndsWithStatusTen) {
  Parcel partial;
  (void)partial.writeString16(String16("partial"));
  alpha_->answerCallsWith(GetParam().status, partial);
  // With both streams in one file, the Result line, printed even when the transaction fails, must
  // come before the failure message.
  CapturedStreams combined(/*combined=*/true);
  EXPECT_EQ(callAlpha({"9", "i32", "1"}), 10);
  EXPECT_EQ(combined.out(), "Result: Parcel(s16 \"partial\")\n" + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    CallCommand, CallCommandFailedTransaction,
    ::testing::Values(
        FailedCallCase{quorvel::kDeadObject, "tolvane: Transaction failed: dead object (-32)\n"},
        FailedCallCase{-1000, "tolvane: Transaction failed: unknown status (-1000)\n"},
        FailedCallCase{INT32_MIN, "tolvane: Transaction failed: unknown status (-2147483648)\n"},
        FailedCallCase{7, "tolvane: Transaction failed: unknown status (7)\n"}));

TEST_F(CallCommandTest, PrintsEveryItemTypeOfTheReply) {
  Parcel reply;
  (void)reply.writeInt32(-7);
  (void)reply.writeInt64(-5);
  (void)reply.writeString16(String16("a\tb"));
  (void)reply.writeStrongBinder(nullptr);
  (void)reply.writeObjectHandle(12);
  const uint8_t bytes[] = {0x01, 0xFF, 0x00};
  (void)reply.writeByteArray(bytes, sizeof bytes);
  alpha_->answerCallsWith(quorvel::kOk, reply);
  EXPECT_EQ(callAlpha({"3"}), 0);
  EXPECT_EQ(out(),
            "Result: Parcel(i32 -7, i64 -5, s16 \"a\\tb\", null, object 12, bytes[3] 01ff00)\n");
}

TEST_F(CallCommandTest, SendsNothingWhenTheRequestOutgrowsTheParcelLimit) {
  // Each string takes half the parcel limit once encoded, so the three cannot fit; the trailing
  // i32 is still read, the first failed write is reported, and nothing past the query is sent.
  const std::string big(quorvel::kMaxParcelBytes / 4, 'x');  // twice that in UTF-16
  EXPECT_EQ(callAlpha({"3", "s16", big, "s16", big, "s16", big, "i32", "1"}), 10);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), std::string("tolvane: Unable to build the request: ") +
                       quorvel::statusText(quorvel::kMessageTooLarge) + " (-90)\n");
  EXPECT_EQ(calls_, CallLog({"lookup alpha", "invoke alpha 1598968902"}));
}

}  // namespace
}  // namespace tolvane
