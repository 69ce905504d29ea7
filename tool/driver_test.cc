/*
 * Drives whole runs of runTool on the fake platform: the usage cases, option handling, repeated
 * runs in one process, the missing-manager path, and the order and completeness of both streams
 * when runTool returns.
 */
#include "tool/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/test_fakes.h"
#include "tool/tool_cases.h"
#include "tool/usage_text.h"

namespace tolvane {
namespace {

using cases::UsageCase;
using testing::CallLog;
using testing::CapturedStreams;
using testing::FakePlatformTest;

class DriverUsage : public FakePlatformTest, public ::testing::WithParamInterface<UsageCase> {};

// Each of these prints the usage text and runs no command at all.
TEST_P(DriverUsage, PrintsTheUsageTextAndRunsNoCommand) {
  manager_->registerService("alpha", "quorvel.test.ITest");
  EXPECT_EQ(run(GetParam().words), GetParam().status);
  EXPECT_EQ(out(), kUsageText);
  EXPECT_EQ(err(), GetParam().err);
  EXPECT_TRUE(calls_.empty());
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverUsage, ::testing::ValuesIn(cases::usageCases()));

using Driver = FakePlatformTest;

// An unknown option sets showUsage as -h does, which leaves the exit status alone, so the run ends
// with 0 and never checks alpha.
TEST_F(Driver, TreatsAnUnknownOptionLikeHelp) {
  manager_->registerService("alpha", "quorvel.test.ITest");
  // getopt's own diagnostic goes to the process's stderr, outside the capture.
  EXPECT_EQ(run({"-x", "check", "alpha"}), 0);
  EXPECT_EQ(out(), kUsageText);
  EXPECT_EQ(err(), "");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Driver, RunsACommandAfterTheOptionsEnd) {
  manager_->registerService("alpha", "quorvel.test.ITest");
  // "--" ends the option scan and leaves optind on check.
  EXPECT_EQ(run({"--", "check", "alpha"}), 0);
  EXPECT_EQ(out(), "Service alpha: found\n");
}

TEST_F(Driver, PassesWordsAfterTheCommandToItUntouched) {
  manager_->registerService("-h", "quorvel.test.ITest");
  // The leading '+' in the option string stops the scan at check, so -h reaches the check command
  // as a service name.
  EXPECT_EQ(run({"check", "-h"}), 0);
  EXPECT_EQ(out(), "Service -h: found\n");
  EXPECT_EQ(calls_, CallLog({"lookup -h"}));
}

TEST_F(Driver, RunsCleanlyMoreThanOnceInOneProcess) {
  // The second run scans cleanly because scanOptions resets optind to 0.
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_EQ(out(), std::string(kUsageText) + "Found 0 services:\n");
}

TEST_F(Driver, EndsWithStatusTwentyWhenThereIsNoServiceManager) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"-h"}, {"list"}, {"frobnicate"}, {"call"}}) {
    CapturedStreams streams;
    // With no manager the command line is never read, so even -h and an empty line end with 20 and
    // print no usage text.
    EXPECT_EQ(runWithoutManager(words), 20);
    EXPECT_EQ(streams.out(), "");
    EXPECT_EQ(streams.err(), "tolvane: Unable to get default service manager!\n");
  }
}

TEST_F(Driver, KeepsTheOrderOfBothStreamsWhenTheyShareOneFile) {
  CapturedStreams combined(/*combined=*/true);
  // The usage text is written after dispatch, so the error line comes first.
  EXPECT_EQ(run({"frobnicate"}), 10);
  EXPECT_EQ(combined.out(), std::string("tolvane: Unknown command frobnicate\n") + kUsageText);
}

TEST_F(Driver, HasHandedOnEveryByteWhenItReturns) {
  // CapturedStreams reads the files without flushing the streams.
  EXPECT_EQ(run({"check"}), 10);
  EXPECT_EQ(out(), kUsageText);
  EXPECT_EQ(err(), "tolvane: No service specified for check\n");
}

}  // namespace
}  // namespace tolvane
