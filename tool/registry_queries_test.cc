/*
 * Tests the read-only commands and their helpers against fakes: narrowToString8 over a table of
 * UTF-16 inputs, queryInterfaceToken against one fake object, and check and list run through the
 * driver with captured streams and a shared call log. The driver tests compare exact standard
 * output, standard error, exit status and the ordered log of lookups, listings and invocations, so
 * an extra or reordered call fails them.
 */
#include "tool/registry_queries.h"

#include <gtest/gtest.h>

#include <string>

#include "tool/test_fakes.h"
#include "tool/usage_text.h"

namespace tolvane {
namespace {

using quorvel::Parcel;
using quorvel::String16;
using testing::CallLog;
using testing::FakePlatformTest;
using testing::FakeRemoteObject;

// UTF-16 units in, and the exact UTF-8 bytes expected out, with escapes written as literal
// backslash sequences.
struct NarrowCase {
  std::u16string units;
  std::string utf8;
};

class NarrowToString8Conversion : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowToString8Conversion, EncodesAsUtf8EscapingTerminalControls) {
  const String16 text(GetParam().units);
  EXPECT_EQ(std::string(narrowToString8(text).c_str()), GetParam().utf8);
}

// The embedded zero needs the length-taking constructor, because the literal alone would stop at
// it. The last cases show that a surrogate pairs only with the unit right after it, so reversed or
// separated halves each become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    NarrowToString8, NarrowToString8Conversion,
    ::testing::Values(
        NarrowCase{u"", ""}, NarrowCase{u"quorvel.test.ITest", "quorvel.test.ITest"},
        NarrowCase{std::u16string(u"a\0b", 3), "a\\u0000b"},
        NarrowCase{u"\x1b]0;owned\x07\n99\tfake: [x]", "\\u001b]0;owned\\u0007\\n99\\tfake: [x]"},
        NarrowCase{u"\u202edemo", "\\u202edemo"},
        NarrowCase{u"a\\b\"c", "a\\b\"c"},        // no quoting escapes
        NarrowCase{u"caf\u00e9", "caf\xc3\xa9"},  // two bytes
        NarrowCase{u"\u00e9x", "\xc3\xa9x"},      // non-ASCII first
        NarrowCase{u"\u20ac5",
                   "\xe2\x82\xac"
                   "5"},  // three bytes
        NarrowCase{u"\uffff", "\xef\xbf\xbf"},
        NarrowCase{u"a\U0001F600b",
                   "a\xf0\x9f\x98\x80"
                   "b"},  // surrogate pair
        NarrowCase{std::u16string{0xD83D, u'a'},
                   "\xef\xbf\xbd"
                   "a"},                                            // lone high
        NarrowCase{std::u16string{u'a', 0xDE00}, "a\xef\xbf\xbd"},  // lone low
        NarrowCase{std::u16string{0xD83D}, "\xef\xbf\xbd"},         // high at the end
        NarrowCase{std::u16string{0xDE00, 0xD83D}, "\xef\xbf\xbd\xef\xbf\xbd"},
        // A zero unit between them does not join the halves.
        NarrowCase{std::u16string{0xD83D, 0, 0xDE00}, "\xef\xbf\xbd\\u0000\xef\xbf\xbd"}));

// One string holds every unit from 0x20 to 0x7E, so it checks that no printable ASCII character
// gains an escape, quote and backslash included.
TEST(NarrowToString8, LeavesEveryPrintableAsciiUnitByteIdentical) {
  std::u16string units;
  std::string expected;
  for (char16_t unit = 0x20; unit < 0x7F; ++unit) {
    units.push_back(unit);
    expected.push_back(static_cast<char>(unit));
  }
  const quorvel::String8 narrowed = narrowToString8(String16(units));
  EXPECT_EQ(std::string(narrowed.c_str(), narrowed.size()), expected);
}

// Building a String16 from the printed UTF-8 must give back the original units, surrogate pair
// included.
TEST(NarrowToString8, PrintsANameThatReadsBackAsTheSameUnits) {
  const std::u16string name = u"caf\u00e9.\U0001F600.\u20ac";
  EXPECT_EQ(String16(narrowToString8(String16(name)).c_str()).units(), name);
}

// Each test gets a fresh fake named alpha that logs into calls_ and answers the query with kOk and
// an empty reply until told otherwise.
class QueryInterfaceToken : public ::testing::Test {
 protected:
  CallLog calls_;
  quorvel::sp<FakeRemoteObject> object_ = quorvel::makeStrong<FakeRemoteObject>("alpha", &calls_);
};

TEST_F(QueryInterfaceToken, SendsNothingForANullObject) {
  EXPECT_TRUE(queryInterfaceToken(nullptr).empty());
}

// The dump Parcel() shows that nothing was written into the request.
TEST_F(QueryInterfaceToken, SendsTheQueryCodeWithAnEmptyRequestAndFlagsZero) {
  object_->answerQueryWith(quorvel::kOk, String16("demo.IEcho"));
  EXPECT_EQ(queryInterfaceToken(object_), String16("demo.IEcho"));
  ASSERT_EQ(object_->invocations().size(), 1u);
  EXPECT_EQ(object_->invocations()[0].code, 0x5F4E5446u);
  EXPECT_EQ(object_->invocations()[0].flags, 0u);
  EXPECT_EQ(object_->invocations()[0].request, "Parcel()");
}

// The reply holds a valid token in both cases, so only the status can make the result empty.
TEST_F(QueryInterfaceToken, IsEmptyWhenTheQueryFailsWhateverTheReplyHolds) {
  Parcel reply;
  (void)reply.writeString16(String16("demo.IEcho"));
  object_->answerQueryWithReply(quorvel::kDeadObject, reply);
  EXPECT_TRUE(queryInterfaceToken(object_).empty());
  object_->answerQueryWithReply(quorvel::kUnknownTransaction, reply);
  EXPECT_TRUE(queryInterfaceToken(object_).empty());
}

// Only the first item is read: a leading integer or an empty reply yields an empty token, not a
// later string.
TEST_F(QueryInterfaceToken, ReadsOnlyTheFirstItemOfTheReplyAsAString) {
  Parcel twoStrings;
  (void)twoStrings.writeString16(String16("first"));
  (void)twoStrings.writeString16(String16("second"));
  object_->answerQueryWithReply(quorvel::kOk, twoStrings);
  EXPECT_EQ(queryInterfaceToken(object_), String16("first"));

  Parcel integerFirst;
  (void)integerFirst.writeInt32(5);
  (void)integerFirst.writeString16(String16("late"));
  object_->answerQueryWithReply(quorvel::kOk, integerFirst);
  EXPECT_TRUE(queryInterfaceToken(object_).empty());

  object_->answerQueryWithReply(quorvel::kOk, Parcel());
  EXPECT_TRUE(queryInterfaceToken(object_).empty());
}

using CheckCommand = FakePlatformTest;

// Only a lookup is logged and the object sees no invocation; the words after the name, -h
// included, change nothing.
TEST_F(CheckCommand, ReportsARegisteredNameAsFoundWithoutSendingAnything) {
  const auto alpha = manager_->registerService("alpha", "quorvel.test.ITest");
  EXPECT_EQ(run({"check", "alpha", "ignored", "-h"}), 0);
  EXPECT_EQ(out(), "Service alpha: found\n");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(calls_, CallLog({"lookup alpha"}));
  EXPECT_TRUE(alpha->invocations().empty());
}

// Lookup matches the exact units, so a name that differs only in case is not found.
TEST_F(CheckCommand, ReportsAnUnregisteredNameAsNotFound) {
  manager_->registerService("alpha", "quorvel.test.ITest");
  EXPECT_EQ(run({"check", "Alpha"}), 0);
  EXPECT_EQ(out(), "Service Alpha: not found\n");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(calls_, CallLog({"lookup Alpha"}));
}

// The name is printed as the typed bytes, so an invalid UTF-8 byte comes back unchanged rather
// than replaced.
TEST_F(CheckCommand, EchoesTheNameAsTypedEvenWhenItIsNotUtf8) {
  EXPECT_EQ(run({"check",
                 "bad\xff"
                 "name"}),
            0);
  EXPECT_EQ(out(),
            "Service bad\xff"
            "name: not found\n");
}

// A missing name gives status 10, the usage text on standard output and the reason on standard
// error, before any call to the manager.
TEST_F(CheckCommand, WithoutANameAsksForTheUsageText) {
  EXPECT_EQ(run({"check"}), 10);
  EXPECT_EQ(out(), kUsageText);
  EXPECT_EQ(err(), "tolvane: No service specified for check\n");
  EXPECT_TRUE(calls_.empty());
}

using ListCommand = FakePlatformTest;

TEST_F(ListCommand, PrintsOnlyTheHeaderWhenNothingIsRegistered) {
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_EQ(out(), "Found 0 services:\n");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(calls_, CallLog({"list"}));
}

// Lines follow registration order, not name order. Every lookup precedes the first invoke, and an
// empty token prints empty brackets.
TEST_F(ListCommand, PrintsEveryNameWithItsTokenInTheManagersOrder) {
  manager_->registerService("zeta", "demo.IZeta");
  manager_->registerService("alpha", "demo.IAlpha");
  manager_->registerService("mid", "");
  EXPECT_EQ(run({"list", "-h", "extra"}), 0);
  EXPECT_EQ(out(),
            "Found 3 services:\n"
            "0\tzeta: [demo.IZeta]\n"
            "1\talpha: [demo.IAlpha]\n"
            "2\tmid: []\n");
  EXPECT_EQ(err(), "");
  // 1598968902 is 0x5F4E5446 in decimal, the form the fake writes into the log.
  EXPECT_EQ(calls_,
            CallLog({"list", "lookup zeta", "lookup alpha", "lookup mid", "invoke zeta 1598968902",
                     "invoke alpha 1598968902", "invoke mid 1598968902"}));
}

// Each object records standard output as it stood at its call. Each line must already be handed on
// up to its own opening bracket, which holds only if the tool flushes before waiting for that
// reply.
TEST_F(ListCommand, FlushesTheStartOfEachLineBeforeWaitingForItsQuery) {
  const auto first = manager_->registerService("first", "demo.IFirst");
  const auto second = manager_->registerService("second", "demo.ISecond");
  first->watchOutput(&streams_);
  second->watchOutput(&streams_);
  EXPECT_EQ(run({"list"}), 0);
  ASSERT_EQ(first->invocations().size(), 1u);
  ASSERT_EQ(second->invocations().size(), 1u);
  EXPECT_EQ(first->invocations()[0].outputBeforeCall, "Found 2 services:\n0\tfirst: [");
  EXPECT_EQ(second->invocations()[0].outputBeforeCall,
            "Found 2 services:\n0\tfirst: [demo.IFirst]\n1\tsecond: [");
}

struct FailedListingCase {
  quorvel::StatusCode status;
  const char* line;
};

class FailedListing : public FakePlatformTest,
                      public ::testing::WithParamInterface<FailedListingCase> {};

// A failed listing gives status 20, an empty standard output and one line naming the status, with
// no lookups after it.
TEST_P(FailedListing, SaysWhyOnOneLineAndPrintsNoListing) {
  manager_->registerService("alpha", "demo.IAlpha");
  manager_->failListingWith(GetParam().status);
  EXPECT_EQ(run({"list"}), 20);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), GetParam().line);
  EXPECT_EQ(calls_, CallLog({"list"}));
}

INSTANTIATE_TEST_SUITE_P(
    ListCommand, FailedListing,
    ::testing::Values(
        FailedListingCase{quorvel::kDeadObject, "tolvane: Unable to list services: dead object\n"},
        FailedListingCase{quorvel::kTimedOut, "tolvane: Unable to list services: timed out\n"},
        FailedListingCase{quorvel::kMalformedMessage,
                          "tolvane: Unable to list services: malformed message\n"},
        FailedListingCase{quorvel::kLimitReached,
                          "tolvane: Unable to list services: limit reached\n"},
        FailedListingCase{quorvel::kPermissionDenied,
                          "tolvane: Unable to list services: permission denied\n"},
        FailedListingCase{-1000, "tolvane: Unable to list services: unknown status\n"}));

// A listed name with no object looks up as null: it gets no invoke and prints empty brackets,
// while the next service lists normally.
TEST_F(ListCommand, SendsNoQueryForANameThatNoLongerLooksUp) {
  manager_->listWithoutRegistering("gone");
  manager_->registerService("here", "demo.IHere");
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_EQ(out(), "Found 2 services:\n0\tgone: []\n1\there: [demo.IHere]\n");
  EXPECT_EQ(calls_, CallLog({"list", "lookup gone", "lookup here", "invoke here 1598968902"}));
}

// A query that fails only empties that token; the run still exits 0 with nothing on standard
// error.
TEST_F(ListCommand, ShowsAnEmptyTokenForAServiceThatFailsTheQuery) {
  const auto failing = manager_->registerService("failing", "demo.IFailing");
  failing->answerQueryWith(quorvel::kDeadObject, String16());
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_EQ(out(), "Found 1 services:\n0\tfailing: []\n");
  EXPECT_EQ(err(), "");
}

// Non-ASCII bytes pass into String16 and back unchanged, in both the listing and the call log.
TEST_F(ListCommand, PrintsNonAsciiNamesAndTokensAsUtf8) {
  manager_->registerService("caf\xc3\xa9", "demo.I\xe2\x82\xac");
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_EQ(out(), "Found 1 services:\n0\tcaf\xc3\xa9: [demo.I\xe2\x82\xac]\n");
  EXPECT_EQ(calls_, CallLog({"list", "lookup caf\xc3\xa9", "invoke caf\xc3\xa9 1598968902"}));
}

}  // namespace
}  // namespace tolvane
