/*
 * Checks parseDaemonOptions against literal command lines and pins its defaults, how it reads
 * values, and the exact wording of its errors. Each test runs the parse helper, which returns the
 * outcome, the filled options and the one-line error together. Tests then check stored fields,
 * derived values such as connectionsPerUid and nameRecordBeside, or the usage text from helpText.
 * The cases fix the order in which the socket path is chosen, that --help and --version beat every
 * other word, and each error message, so any change to these must be matched here.
 */
#include "service_manager/daemon_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_support/argument_vector.h"

namespace quorvel::manager {
namespace {

// Everything one parse produces, so a test can check the verdict, the options and the message from
// a single call.
struct Parsed {
  ParseOutcome verdict;
  DaemonOptions options;
  std::string error;
};

// Words are what follows the program name; environment is passed to the parser as is, and nullptr
// or an empty string both leave the default socket.
Parsed parse(std::vector<std::string> words, const char* environment = nullptr) {
  // ArgumentVector supplies the program name as argv[0], so words holds only options and operands.
  ArgumentVector arguments(std::move(words), "quorvel-service-manager");
  Parsed parsed;
  // The parser fills options and error through the pointers; the verdict says which of them is
  // meaningful.
  parsed.verdict = parseDaemonOptions(arguments.argc(), arguments.argv(), environment,
                                      &parsed.options, &parsed.error);
  return parsed;
}

TEST(DaemonOptions, DefaultsToForegroundServingOnTheSystemSocket) {
  const Parsed parsed = parse({});
  ASSERT_EQ(parsed.verdict, ParseOutcome::kRun);
  EXPECT_EQ(parsed.options.socketPath, "/run/quorvel/service-manager.sock");
  EXPECT_FALSE(parsed.options.detach);
  EXPECT_FALSE(parsed.options.verbose);
  EXPECT_TRUE(parsed.options.pidFile.empty());
  EXPECT_TRUE(parsed.options.logFile.empty());
  EXPECT_EQ(parsed.options.callTimeoutMs, 25000u);
  EXPECT_EQ(parsed.options.maxConnections, 1024u);
  EXPECT_EQ(parsed.options.maxNamesPerConnection, 16384u);
  EXPECT_EQ(parsed.options.maxNames, 100000u);
  // connectionsPerUid is derived rather than stored: a quarter of the default 1024 connections
  // gives 256.
  EXPECT_EQ(parsed.options.connectionsPerUid(), 256u);
  EXPECT_EQ(parsed.options.maxConnectionsInHello, 128u);
  EXPECT_EQ(parsed.options.maxNamesPerUid, 16384u);
  EXPECT_EQ(parsed.options.maxCallsPerUid, 1024u);
  // Written as a product so the unit, 16 MiB, is plain.
  EXPECT_EQ(parsed.options.maxQueuedBytesPerUid, 16u * 1024 * 1024);
  EXPECT_EQ(parsed.options.helloTimeoutMs, 3000u);
  EXPECT_EQ(parsed.options.frameTimeoutMs, 10000u);
  EXPECT_EQ(parsed.options.idleTimeoutMs, 300000u);
}

// Only policyFileGiven tells a named policy from the default, since an unnamed parse also fills
// policyFile, with kDefaultPolicyPath.
TEST(DaemonOptions, ReadsThePolicyNamedOrTheDefaultOneWhenItExists) {
  const Parsed named = parse({"--policy", "rules.toml"});
  EXPECT_EQ(named.options.policyFile, "rules.toml");
  EXPECT_TRUE(named.options.policyFileGiven);
  const Parsed unnamed = parse({});
  EXPECT_EQ(unnamed.options.policyFile, kDefaultPolicyPath);
  EXPECT_FALSE(unnamed.options.policyFileGiven);
}

TEST(DaemonOptions, GivesEachUserAQuarterOfTheConnectionsUnlessTold) {
  // 100 / 4 = 25.
  EXPECT_EQ(parse({"--max-connections", "100"}).options.connectionsPerUid(), 25u);
  // 3 / 4 would be 0 in integer division, yet the result is 1, so the derived share never drops
  // below one.
  EXPECT_EQ(parse({"--max-connections", "3"}).options.connectionsPerUid(), 1u);
  // An explicit per-uid cap wins even above the quarter (60 against 25).
  EXPECT_EQ(parse({"--max-connections", "100", "--max-connections-per-uid", "60"})
                .options.connectionsPerUid(),
            60u);
}

// Order of precedence: --socket, then the environment value, then the built-in path.
TEST(DaemonOptions, TakesTheSocketFromTheOptionThenTheEnvironmentThenTheDefault) {
  EXPECT_EQ(parse({"--socket", "/a.sock"}, "/env.sock").options.socketPath, "/a.sock");
  // The --name=value spelling reaches the same field as the two-word form.
  EXPECT_EQ(parse({"--socket=/b.sock"}, "/env.sock").options.socketPath, "/b.sock");
  EXPECT_EQ(parse({}, "/env.sock").options.socketPath, "/env.sock");
  // An empty environment value counts as unset.
  EXPECT_EQ(parse({}, "").options.socketPath, "/run/quorvel/service-manager.sock");
}

TEST(DaemonOptions, ReadsEveryOption) {
  // Mixes two-word, --name=value and the short -v so that every spelling is shown to land in its
  // field.
  const Parsed parsed =
      parse({"--daemon", "-v", "--pid-file", "/p", "--log-file=l.log", "--call-timeout-ms", "200",
             "--max-connections=8", "--max-names-per-connection", "3", "--max-names", "5"});
  // Streaming the error shows why a parse was refused if it unexpectedly is.
  ASSERT_EQ(parsed.verdict, ParseOutcome::kRun) << parsed.error;
  EXPECT_TRUE(parsed.options.detach);
  EXPECT_TRUE(parsed.options.verbose);
  EXPECT_EQ(parsed.options.pidFile, "/p");
  EXPECT_EQ(parsed.options.logFile, "l.log");
  EXPECT_EQ(parsed.options.callTimeoutMs, 200u);
  EXPECT_EQ(parsed.options.maxConnections, 8u);
  EXPECT_EQ(parsed.options.maxNamesPerConnection, 3u);
  EXPECT_EQ(parsed.options.maxNames, 5u);
  // Quotas and timeouts get a parse of their own, each with a distinct value, so a value stored in
  // the wrong field would show.
  const Parsed quotas = parse({"--max-connections-per-uid",
                               "7",
                               "--max-connections-in-hello",
                               "8",
                               "--max-names-per-uid",
                               "9",
                               "--max-calls-per-uid",
                               "10",
                               "--max-queued-bytes-per-uid",
                               "11",
                               "--hello-timeout-ms",
                               "12",
                               "--frame-timeout-ms",
                               "13",
                               "--idle-timeout-ms=14",
                               "--max-references-per-uid",
                               "16",
                               "--max-death-links-per-uid",
                               "17",
                               "--max-one-way-per-object",
                               "18",
                               "--max-one-way-per-uid",
                               "19",
                               "--max-descriptors-per-uid",
                               "20"});
  ASSERT_EQ(quotas.verdict, ParseOutcome::kRun) << quotas.error;
  // Given explicitly, the per-uid connection cap is taken as is rather than derived from
  // maxConnections.
  EXPECT_EQ(quotas.options.connectionsPerUid(), 7u);
  EXPECT_EQ(quotas.options.maxConnectionsInHello, 8u);
  EXPECT_EQ(quotas.options.maxNamesPerUid, 9u);
  EXPECT_EQ(quotas.options.maxCallsPerUid, 10u);
  EXPECT_EQ(quotas.options.maxQueuedBytesPerUid, 11u);
  EXPECT_EQ(quotas.options.helloTimeoutMs, 12u);
  EXPECT_EQ(quotas.options.frameTimeoutMs, 13u);
  EXPECT_EQ(quotas.options.idleTimeoutMs, 14u);
  EXPECT_EQ(quotas.options.maxReferencesPerUid, 16u);
  EXPECT_EQ(quotas.options.maxDeathLinksPerUid, 17u);
  EXPECT_EQ(quotas.options.maxOneWayPerObject, 18u);
  EXPECT_EQ(quotas.options.maxOneWayPerUid, 19u);
  EXPECT_EQ(quotas.options.maxDescriptorsPerUid, 20u);
  const Parsed record = parse({"--name-record", "/r/names", "--name-hold-ms=15"});
  ASSERT_EQ(record.verdict, ParseOutcome::kRun) << record.error;
  EXPECT_EQ(record.options.nameRecord, "/r/names");
  EXPECT_EQ(record.options.nameHoldMs, 15u);
  // Without --name-hold-ms the hold is 5000 ms.
  EXPECT_EQ(parse({}).options.nameHoldMs, 5000u);
  EXPECT_EQ(parse({"--check-policy", "p.toml"}).options.checkPolicyFile, "p.toml");
}

// A trailing .sock is replaced by .names; a path without it, such as /tmp/m, gets .names appended.
TEST(DaemonOptions, PutsTheNameRecordBesideTheSocket) {
  EXPECT_EQ(nameRecordBeside("/run/quorvel/service-manager.sock"),
            "/run/quorvel/service-manager.names");
  EXPECT_EQ(nameRecordBeside("/tmp/m"), "/tmp/m.names");
}

TEST(DaemonOptions, DocumentsEveryCapOptionAndSignalInItsUsage) {
  // The usage text is built from the same command-line description the parser uses.
  const std::string usage = helpText(daemonCommandLine());
  // The trailing space in "--max-names N " keeps it from matching only as the start of
  // --max-names-per-connection or --max-names-per-uid.
  for (const char* option : {"--max-connections N",
                             "--max-names-per-connection N",
                             "--max-names N ",
                             "(default 100000)",
                             "--log-file PATH",
                             "--version",
                             "SIGHUP",
                             "--max-connections-per-uid N",
                             "--max-connections-in-hello N",
                             "--max-names-per-uid N",
                             "--max-calls-per-uid N",
                             "--max-queued-bytes-per-uid N",
                             "--max-references-per-uid N",
                             "--max-death-links-per-uid N",
                             "--max-one-way-per-object N",
                             "--max-one-way-per-uid N",
                             "--max-descriptors-per-uid N",
                             "--hello-timeout-ms N",
                             "--frame-timeout-ms N",
                             "--idle-timeout-ms N",
                             "--policy PATH",
                             "--name-record PATH",
                             "--check-policy PATH",
                             "--name-hold-ms N",
                             "reloads the access policy"}) {
    // Streaming the fragment names the one missing from the usage.
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

TEST(DaemonOptions, AsksForHelpWhateverElseIsThere) {
  // --help alone.
  EXPECT_EQ(parse({"--help"}).verdict, ParseOutcome::kHelp);
  // --help wins over an invalid word after it and a valid one before it.
  EXPECT_EQ(parse({"-v", "--help", "--bogus"}).verdict, ParseOutcome::kHelp);
  EXPECT_EQ(parse({"--version", "--bogus"}).verdict, ParseOutcome::kVersion);
  // With both present, --version decides the verdict.
  EXPECT_EQ(parse({"--version", "--help"}).verdict, ParseOutcome::kVersion);
}

// Each case pins both the kUsageError verdict and the exact one-line message.
TEST(DaemonOptions, RefusesBadWordsWithOneLineSayingWhy) {
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  // -h is not an alias and prefixes such as --max-conn are not expanded. An empty value after
  // --socket= counts as missing, while --max-names= reaches the number check and reports ''. Zero,
  // negatives, leading spaces, trailing letters and too-large values are refused with the option's
  // allowed range. 68719476737 is one past the stated upper bound.
  const Case cases[] = {
      {{"--frob"}, "unknown option: --frob"},
      {{"extra"}, "unexpected argument: extra"},
      {{"-h"}, "unknown option: -h"},
      {{"--max-conn", "5"}, "unknown option: --max-conn"},
      {{"--socket"}, "option needs a value: --socket"},
      {{"--socket="}, "option needs a value: --socket"},
      {{"--pid-file"}, "option needs a value: --pid-file"},
      {{"--log-file"}, "option needs a value: --log-file"},
      {{"--policy"}, "option needs a value: --policy"},
      {{"--version=2"}, "option takes no value: --version"},
      {{"--daemon=yes"}, "option takes no value: --daemon"},
      {{"--call-timeout-ms"}, "option needs a value: --call-timeout-ms"},
      {{"--call-timeout-ms", "0"},
       "--call-timeout-ms: '0' is not a whole number from 1 to 86400000"},
      {{"--call-timeout-ms", "-5"},
       "--call-timeout-ms: '-5' is not a whole number from 1 to 86400000"},
      {{"--max-connections", "12x"},
       "--max-connections: '12x' is not a whole number from 1 to 1000000"},
      {{"--max-connections", " 12"},
       "--max-connections: ' 12' is not a whole number from 1 to 1000000"},
      {{"--max-names-per-connection", "99999999999999999999"},
       "--max-names-per-connection: '99999999999999999999' is not a whole number from 1 to "
       "100000000"},
      {{"--max-names", "0"}, "--max-names: '0' is not a whole number from 1 to 100000000"},
      {{"--max-names"}, "option needs a value: --max-names"},
      {{"--max-names="}, "--max-names: '' is not a whole number from 1 to 100000000"},
      {{"--idle-timeout-ms", "0"},
       "--idle-timeout-ms: '0' is not a whole number from 1 to 86400000"},
      {{"--max-queued-bytes-per-uid", "68719476737"},
       "--max-queued-bytes-per-uid: '68719476737' is not a whole number from 1 to 68719476736"},
      {{"--max-connections-per-uid"}, "option needs a value: --max-connections-per-uid"},
  };
  // Each case parses on its own, so no state carries from one to the next.
  for (const Case& test : cases) {
    const Parsed parsed = parse(test.words);
    // The expected message is streamed so a failing verdict says which case it was.
    EXPECT_EQ(parsed.verdict, ParseOutcome::kUsageError) << test.error;
    EXPECT_EQ(parsed.error, test.error);
  }
}

}  // namespace
}  // namespace quorvel::manager
