#include "tool/intent_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/test_fakes.h"
#include "tool/tool_cases.h"

namespace tolvane {
namespace {

using cases::IntentCase;
using testing::CommandLine;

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
  EXPECT_EQ(readAndWrite(GetParam().words, &consumed), "Parcel(" + GetParam().items + ")");
  EXPECT_EQ(consumed, GetParam().consumed);
}

INSTANTIATE_TEST_SUITE_P(IntentRecord, IntentRecordLayout,
                         ::testing::ValuesIn(cases::intentCases()));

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
