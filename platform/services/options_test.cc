/*
 * Checks the two service programs' command-line parsers against the words they accept and refuse.
 * parseTestServiceOptions fills a TestServiceOptions with the test behaviour, its log path, the
 * shared launch options and the service names. It returns kRun, kHelp, kVersion or kUsageError,
 * the last with a one-line message. parseSampleServicesOptions reads only the launch options into
 * a LaunchOptions, and the help text is checked through helpText of the test service's command
 * line.
 */
#include <gtest/gtest.h>

#include "program_support/argument_vector.h"
#include "services/sample_services_options.h"
#include "services/test_service_options.h"

namespace quorvel::services {
namespace {

using Arguments = ArgumentVector;

TEST(TestServiceOptions, SetsTheBehaviourEachOptionNames) {
  // Passes every test-service option at once, then two names; --replace takes no value, so alpha
  // and beta both end up as names.
  Arguments arguments({"--token",
                       "demo.IThing",
                       "--fail-query",
                       "dead-object",
                       "--query-delay-ms",
                       "40",
                       "--hang-query",
                       "--reply",
                       "i32 7 s16 x",
                       "--fail",
                       "-22",
                       "--delay-ms",
                       "250",
                       "--hang",
                       "--exit-on-call",
                       "--malformed-reply",
                       "--log",
                       "/tmp/log",
                       "--socket",
                       "/tmp/m.sock",
                       "--daemon",
                       "--pid-file",
                       "/tmp/pid",
                       "--log-file",
                       "rel.log",
                       "--exit-with-manager",
                       "--replace",
                       "alpha",
                       "beta"});
  TestServiceOptions options;
  std::string error;
  ASSERT_EQ(parseTestServiceOptions(arguments.argc(), arguments.argv(), &options, &error),
            ParseOutcome::kRun)
      << error;
  const TestBehaviour& behaviour = options.behaviour;
  EXPECT_EQ(behaviour.token, "demo.IThing");
  EXPECT_TRUE(behaviour.failQuery);
  // A status given by name sets both the flag and the status, and the name dead-object maps to
  // kDeadObject.
  EXPECT_EQ(behaviour.queryStatus, kDeadObject);
  EXPECT_EQ(behaviour.queryDelayMs, 40u);
  EXPECT_TRUE(behaviour.hangQuery);
  EXPECT_TRUE(behaviour.useReplyItems);
  // The reply words are turned into a parcel while options are read, so they are compared here
  // through that parcel's dump.
  EXPECT_EQ(behaviour.replyItems.toString(), "Parcel(i32 7, s16 \"x\")");
  EXPECT_TRUE(behaviour.fail);
  // A signed decimal status is kept as that number, and the test expects -22 to equal kBadValue.
  EXPECT_EQ(behaviour.failStatus, kBadValue);
  EXPECT_EQ(behaviour.delayMs, 250u);
  EXPECT_TRUE(behaviour.hang);
  EXPECT_TRUE(behaviour.exitOnCall);
  EXPECT_TRUE(behaviour.malformedReply);
  // --log sets the test service's own logPath, which is separate from the shared --log-file
  // option.
  EXPECT_STREQ(options.logPath, "/tmp/log");
  EXPECT_STREQ(options.launch.socketPath, "/tmp/m.sock");
  EXPECT_TRUE(options.launch.daemon);
  EXPECT_STREQ(options.launch.pidFile, "/tmp/pid");
  // A relative log-file path is kept exactly as given.
  EXPECT_STREQ(options.launch.logFile, "rel.log");
  EXPECT_TRUE(options.launch.exitWithManager);
  EXPECT_TRUE(options.replace);
  // Positional words after the options become the names, in order.
  EXPECT_EQ(options.names, (std::vector<std::string>{"alpha", "beta"}));
}

// Only a name is required; every behaviour switch starts off and every path starts null.
TEST(TestServiceOptions, DefaultsToEchoWithTheTestTokenAndStandardOutput) {
  Arguments arguments({"alpha"});
  TestServiceOptions options;
  std::string error;
  ASSERT_EQ(parseTestServiceOptions(arguments.argc(), arguments.argv(), &options, &error),
            ParseOutcome::kRun);
  EXPECT_EQ(options.behaviour.token, kDefaultTestToken);
  EXPECT_FALSE(options.behaviour.useReplyItems || options.behaviour.fail ||
               options.behaviour.failQuery || options.behaviour.hang ||
               options.behaviour.hangQuery);
  EXPECT_EQ(options.behaviour.queryDelayMs, 0u);
  EXPECT_EQ(options.logPath, nullptr);
  EXPECT_EQ(options.launch.socketPath, nullptr);
  EXPECT_FALSE(options.launch.exitWithManager);
  EXPECT_FALSE(options.replace);
}

TEST(TestServiceOptions, TakesAnEmptyTokenAndLetsALaterEchoCancelReply) {
  Arguments arguments({"--token", "", "--reply", "i32 1", "--echo", "alpha"});
  TestServiceOptions options;
  std::string error;
  ASSERT_EQ(parseTestServiceOptions(arguments.argc(), arguments.argv(), &options, &error),
            ParseOutcome::kRun);
  // An empty --token is accepted, unlike an empty status or an empty name.
  EXPECT_EQ(options.behaviour.token, "");
  // The later --echo undoes the earlier --reply, so whichever of the two comes last wins.
  EXPECT_FALSE(options.behaviour.useReplyItems);
}

TEST(TestServiceOptions, RepeatsTheTokenGivenBeforeOrAfterTheCount) {
  Arguments arguments({"--token-repeat", "3", "--token", "ab", "alpha"});
  TestServiceOptions options;
  std::string error;
  ASSERT_EQ(parseTestServiceOptions(arguments.argc(), arguments.argv(), &options, &error),
            ParseOutcome::kRun);
  // --token-repeat applies to whichever token is set, even one given after the count: three copies
  // of ab.
  EXPECT_EQ(options.behaviour.token, "ababab");
}

TEST(TestServiceOptions, ReportsEachUsageErrorInOneLine) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Each case must yield kUsageError with exactly this message, and a missing name is reported
  // only when nothing else is wrong. An option name must match in full, so --tok is unknown.
  // --log= with an empty inline value counts as missing, and a flag such as --hang refuses an
  // inline value. A status must be a signed decimal or a known name, and an empty one is refused.
  const Case cases[] = {
      {{}, "no service name given"},
      {{"--hang"}, "no service name given"},
      {{"--bogus", "a"}, "unknown option: --bogus"},
      {{"-x", "a"}, "unknown option: -x"},
      {{"a", "--log"}, "option needs a value: --log"},
      {{"--log=", "a"}, "option needs a value: --log"},
      {{"--tok", "x", "a"}, "unknown option: --tok"},
      {{"--hang=yes", "a"}, "option takes no value: --hang"},
      {{"--fail", "broken", "a"},
       "--fail: 'broken' is not a status (a signed decimal number or a "
       "name such as dead-object)"},
      {{"--fail-query", "", "a"},
       "--fail-query: '' is not a status (a signed decimal number or a "
       "name such as dead-object)"},
      {{"--reply", "i32", "a"}, "--reply: reply item 'i32' needs a value"},
      {{"--reply", "word", "a"},
       "--reply: unknown reply item type 'word' (expected i32, i64, s16 or null)"},
      {{"--hang-query"}, "no service name given"},
      {{"a", "--query-delay-ms"}, "option needs a value: --query-delay-ms"},
      {{"--query-delay-ms", "x", "a"}, "--query-delay-ms: 'x' is not a number of milliseconds"},
      {{"--query-delay-ms", "86400001", "a"},
       "--query-delay-ms: '86400001' is not a number of milliseconds"},
      {{"--delay-ms", "-1", "a"}, "--delay-ms: '-1' is not a number of milliseconds"},
      {{"--delay-ms", "10s", "a"}, "--delay-ms: '10s' is not a number of milliseconds"},
      {{"--delay-ms", "99999999999", "a"},
       "--delay-ms: '99999999999' is not a number of milliseconds"},
      {{"--token-repeat", "0", "a"}, "--token-repeat: '0' is not a positive count"},
      {{"--token", "ab", "--token-repeat", "262113", "a"},
       "--token-repeat: the token would not fit a reply (at most 524224 bytes)"},
      {{"--echo", ""}, "'' is not a valid service name"},
      {{std::string(256, 'n')}, "'" + std::string(256, 'n') + "' is not a valid service name"},
  };
  // Millisecond counts must be plain unsigned decimals: -1, 10s, 99999999999 and 86400001, one
  // past the 86400000 milliseconds in a day, are all refused; an empty name and a 256-character
  // name are refused too.
  for (const Case& c : cases) {
    Arguments arguments(c.words);
    TestServiceOptions options;
    std::string error;
    // --token-repeat 0 is not a positive count, and 262113 copies of the two-character token ab
    // are refused as too large for a reply.
    EXPECT_EQ(parseTestServiceOptions(arguments.argc(), arguments.argv(), &options, &error),
              ParseOutcome::kUsageError);
    EXPECT_EQ(error, c.error);
  }
}

TEST(TestServiceOptions, AnswersHelpBeforeLaterErrorsAndListsEveryOption) {
  // --help wins over the unknown option after it even when a name came first, and --version
  // likewise is returned despite the later --bogus.
  Arguments help({"alpha", "--help", "--bogus"});
  TestServiceOptions options;
  std::string error;
  EXPECT_EQ(parseTestServiceOptions(help.argc(), help.argv(), &options, &error),
            ParseOutcome::kHelp);
  Arguments version({"--version", "--bogus"});
  EXPECT_EQ(parseTestServiceOptions(version.argc(), version.argv(), &options, &error),
            ParseOutcome::kVersion);
  for (const char* option : {"--token",        "--fail-query",      "--query-delay-ms",
                             "--hang-query",   "--reply",           "--echo",
                             "--fail",         "--delay-ms",        "--hang",
                             "--exit-on-call", "--malformed-reply", "--log",
                             "--replace",      "--socket",          "--daemon",
                             "--pid-file",     "--log-file",        "--exit-with-manager",
                             "--help",         "--version",         "--token-repeat",
                             "SIGHUP"}) {
    // Each option, and the word SIGHUP, must appear somewhere in the help text; only presence is
    // checked, not order or wording.
    EXPECT_NE(helpText(testServiceCommandLine()).find(option), std::string::npos) << option;
  }
}

TEST(TestServiceOptions, HelpSaysANameRefusedAfterARestartIsTriedAgain) {
  const char* expected =
      "A name another service takes over\n"
      "is logged and given up. When the manager comes back, a name it refuses with\n"
      "\"permission denied\" or \"limit reached\" is logged and tried again until it is\n"
      "taken; one refused for another reason is logged and given up. Exit status: 1\n"
      "when the manager cannot be reached at start, refuses a registration, goes away\n"
      "under --exit-with-manager, or no name is left (every one taken over or given\n"
      "up); 2 for a usage error.\n";
  // The paragraph on re-registration after a manager restart and on exit statuses must appear
  // verbatim, so any change to its wording fails this test.
  const std::string help = helpText(testServiceCommandLine());
  EXPECT_NE(help.find(expected), std::string::npos) << help;
}

// The sample services program accepts only the shared launch options and no positional words, and
// error stays empty unless the outcome is kUsageError.
TEST(SampleServicesOptions, ReadsTheLaunchOptionsAndRejectsAnythingElse) {
  struct Case {
    std::vector<std::string> words;
    ParseOutcome outcome;
    const char* error;
  };
  // --version returns kVersion although an unexpected word follows it, and --exit is not taken as
  // a prefix of --exit-with-manager.
  const Case cases[] = {
      {{}, ParseOutcome::kRun, ""},
      {{"--socket", "/tmp/s", "--daemon", "--pid-file", "/tmp/p"}, ParseOutcome::kRun, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"--version", "extra"}, ParseOutcome::kVersion, ""},
      {{"--log-file"}, ParseOutcome::kUsageError, "option needs a value: --log-file"},
      {{"--verbose"}, ParseOutcome::kUsageError, "unknown option: --verbose"},
      {{"--socket"}, ParseOutcome::kUsageError, "option needs a value: --socket"},
      {{"extra"}, ParseOutcome::kUsageError, "unexpected argument: extra"},
      {{"--socket="}, ParseOutcome::kUsageError, "option needs a value: --socket"},
      {{"--daemon=1"}, ParseOutcome::kUsageError, "option takes no value: --daemon"},
      {{"--exit"}, ParseOutcome::kUsageError, "unknown option: --exit"},
  };
  for (const Case& c : cases) {
    Arguments arguments(c.words);
    LaunchOptions options;
    std::string error;
    EXPECT_EQ(parseSampleServicesOptions(arguments.argc(), arguments.argv(), &options, &error),
              c.outcome);
    EXPECT_EQ(error, c.error);
  }
  // --log-file=l shows that an inline value is read the same way as a separate word.
  Arguments full({"--socket", "/tmp/s", "--daemon", "--pid-file", "/tmp/p", "--log-file=l",
                  "--exit-with-manager"});
  LaunchOptions options;
  std::string error;
  ASSERT_EQ(parseSampleServicesOptions(full.argc(), full.argv(), &options, &error),
            ParseOutcome::kRun);
  EXPECT_STREQ(options.socketPath, "/tmp/s");
  EXPECT_TRUE(options.daemon);
  EXPECT_STREQ(options.pidFile, "/tmp/p");
  EXPECT_STREQ(options.logFile, "l");
  EXPECT_TRUE(options.exitWithManager);
}

}  // namespace
}  // namespace quorvel::services
