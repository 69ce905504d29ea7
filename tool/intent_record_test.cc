#include "tool/intent_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/test_fakes.h"

namespace tolvane {
namespace {

using testing::CommandLine;

struct IntentCase {
  std::vector<std::string> words;  // the words after "intent"
  std::string record;              // the request's dump
  int consumed;                    // words the record took
};

// Names a case by its words in test output.
void PrintTo(const IntentCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.words); }

// Reads the intent group from the words and writes its record into a fresh
// parcel; returns the dump and sets *consumed.
std::string readAndWrite(const std::vector<std::string>& words, int* consumed) {
  CommandLine line(words);
  int position = 1;  // past argv[0]
  ArgumentCursor args(line.argc(), line.argv(), &position);
  quorvel::Parcel request;
  EXPECT_EQ(writeIntentRecord(readIntentFields(args), &request), quorvel::kOk);
  *consumed = position - 1;
  return request.toString();
}

class IntentRecordLayout : public ::testing::TestWithParam<IntentCase> {};

TEST_P(IntentRecordLayout, WritesTheSevenItemsFromTheWordsItConsumes) {
  int consumed = -1;
  EXPECT_EQ(readAndWrite(GetParam().words, &consumed), GetParam().record);
  EXPECT_EQ(consumed, GetParam().consumed);
}

// action, data, type, launch flags, component, 0, -1
INSTANTIATE_TEST_SUITE_P(
    IntentRecord, IntentRecordLayout,
    ::testing::Values(
        IntentCase{{}, "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)", 0},
        IntentCase{{"action=A", "data=B"},
                   "Parcel(s16 \"A\", s16 \"B\", i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   2},
        IntentCase{{"component=C", "type=T", "launchFlags=16"},
                   "Parcel(i32 -1, i32 -1, s16 \"T\", i32 16, s16 \"C\", i32 0, i32 -1)",
                   3},
        // The last occurrence of a key wins; a bare key makes the field absent.
        IntentCase{{"action=A", "action=B"},
                   "Parcel(s16 \"B\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   2},
        IntentCase{{"action=A", "action"},
                   "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   2},
        IntentCase{
            {"data=D", "data="}, "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)", 2},
        // Launch flags: decimal only, wrapped to 32 bits, 0 without a value.
        IntentCase{{"launchFlags=0x10"},
                   "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   1},
        IntentCase{
            {"launchFlags=-1"}, "Parcel(i32 -1, i32 -1, i32 -1, i32 -1, i32 -1, i32 0, i32 -1)", 1},
        IntentCase{{"launchFlags=4294967312"},
                   "Parcel(i32 -1, i32 -1, i32 -1, i32 16, i32 -1, i32 0, i32 -1)",
                   1},
        IntentCase{{"launchFlags=7", "launchFlags"},
                   "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   2},
        // '=' runs: leading ones skipped, a run separates once, text after a
        // second separator is not read.
        IntentCase{
            {"action=x=y"}, "Parcel(s16 \"x\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)", 1},
        IntentCase{
            {"=action=x"}, "Parcel(s16 \"x\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)", 1},
        IntentCase{
            {"action==x"}, "Parcel(s16 \"x\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)", 1},
        // Keys are exact; unknown ones, categories and other argument words
        // are consumed and change nothing.
        IntentCase{{"colour=red", "Action=A", "action=A"},
                   "Parcel(s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   3},
        IntentCase{{"action=A", "i32", "5"},
                   "Parcel(s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   3},
        IntentCase{{"intent", "data=D", "null"},
                   "Parcel(i32 -1, s16 \"D\", i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   3},
        IntentCase{{"categories=a,b,c", "categories"},
                   "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   2},
        IntentCase{{"categories=c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14,c15,c16,c17"},
                   "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   1},
        // An empty or all-'=' word ends the group and is left at the cursor.
        IntentCase{{"action=A", "", "data=B"},
                   "Parcel(s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)",
                   1},
        IntentCase{
            {"===", "action=A"}, "Parcel(i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1)", 0},
        // Values reach the request as UTF-16.
        IntentCase{{"type=caf\xc3\xa9"},
                   "Parcel(i32 -1, i32 -1, s16 \"caf\xc3\xa9\", i32 0, i32 -1, i32 0, i32 -1)",
                   1}));

TEST(IntentRecord, SplitsItsWordsInPlaceAndLeavesTheEndingWordIntact) {
  CommandLine line({"action=x=y", "==="});
  int position = 1;
  ArgumentCursor args(line.argc(), line.argv(), &position);
  const IntentFields fields = readIntentFields(args);
  EXPECT_STREQ(fields.action, "x");
  // The value points into the word itself, which now ends after the key.
  EXPECT_EQ(fields.action, line.argv()[1] + 7);
  EXPECT_STREQ(line.argv()[1], "action");
  EXPECT_STREQ(line.argv()[2], "===");
  EXPECT_EQ(position, 2);
}

TEST(WriteNullableString16, WritesMinusOneForAnAbsentTextAndAStringOtherwise) {
  quorvel::Parcel request;
  EXPECT_EQ(writeNullableString16(&request, nullptr), quorvel::kOk);
  EXPECT_EQ(writeNullableString16(&request, "text"), quorvel::kOk);
  EXPECT_EQ(writeNullableString16(&request, ""), quorvel::kOk);
  EXPECT_EQ(request.toString(), "Parcel(i32 -1, s16 \"text\", s16 \"\")");
}

}  // namespace
}  // namespace tolvane
