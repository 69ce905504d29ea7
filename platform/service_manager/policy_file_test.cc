/*
 * Checks that policy text becomes rules and reservations with users, groups and names resolved,
 * and that each kind of mistake is refused with an exact one-line message naming the file and the
 * line at fault. The parsing tests go through a helper that passes the fixed path "p.toml", so
 * every expected error can be spelled out whole. Other tests check that readPolicyFile tells an
 * absent file from a directory or an oversized one, and that the installed example, whose path
 * QUORVEL_POLICY_EXAMPLE gives, parses.
 */
#include "service_manager/policy_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace quorvel::manager {
namespace {

bool parse(const std::string& text, PolicyRules* rules, std::string* error) {
  return parsePolicyText(text, "p.toml", rules, error);
}

TEST(PolicyFile, ReadsRulesAndReservationsWithNamesResolvedInFileOrder) {
  const std::string text =
      "# who may do what\n"
      "[[reserve]]\n"
      "user = \"nobody\"\n"
      "names = [\"weather\", \"weather.*\"]\n"
      "\n"
      "[[rule]]\n"
      "effect = \"allow\"\n"
      "actions = [\"register\", \"monitor\", \"replace\"]\n"
      "users = [\"root\", 1000]\n"
      "groups = [\"nogroup\", 50]\n"
      "names = [\"weather\", \"quorvel.system.*\"]\n"
      "\n"
      "[[rule]]\n"
      "effect = \"deny\"\n"
      "actions = [\"call\"]\n"
      "names = [\"x\", \"*\"]\n"
      "codes = [1, 4294967295]\n";
  PolicyRules rules;
  std::string error;
  ASSERT_TRUE(parse(text, &rules, &error)) << error;
  ASSERT_EQ(rules.reservations.size(), 1u);
  // The test expects the account lookup to map "nobody" here and "nogroup" below to 65534, while
  // numeric ids pass through unchanged.
  EXPECT_EQ(rules.reservations[0].user, 65534u);
  EXPECT_EQ(rules.reservations[0].line, 2u);
  ASSERT_EQ(rules.reservations[0].names.patterns.size(), 2u);
  EXPECT_FALSE(rules.reservations[0].names.everyName);
  // A trailing "*" is dropped from the stored text and recorded as isPrefix, so "weather.*"
  // becomes the prefix "weather.".
  EXPECT_EQ(rules.reservations[0].names.patterns[1].text, u"weather.");
  EXPECT_TRUE(rules.reservations[0].names.patterns[1].isPrefix);

  ASSERT_EQ(rules.rules.size(), 2u);
  const PolicyRule& first = rules.rules[0];
  EXPECT_TRUE(first.allow);
  EXPECT_EQ(first.line, 6u);
  // Flags are indexed in the order register, call, monitor, replace, so listing register, monitor
  // and replace gives true, false, true, true.
  EXPECT_EQ(first.actions, (std::array<bool, kPolicyActionCount>{true, false, true, true}));
  EXPECT_EQ(first.users, (std::vector<uid_t>{0, 1000}));
  EXPECT_EQ(first.groups, (std::vector<gid_t>{65534, 50}));
  ASSERT_EQ(first.names.patterns.size(), 2u);
  EXPECT_EQ(first.names.patterns[0].text, u"weather");
  EXPECT_FALSE(first.names.patterns[0].isPrefix);
  EXPECT_TRUE(first.codes.empty());

  const PolicyRule& second = rules.rules[1];
  EXPECT_FALSE(second.allow);
  EXPECT_TRUE(second.users.empty() && second.groups.empty());
  EXPECT_TRUE(second.names.everyName);  // "*" covers every name, whatever else is listed
  // 4294967295, the largest uint32_t, is accepted as a code, though the same number is refused as
  // a gid in the next test.
  EXPECT_EQ(second.codes, (std::vector<uint32_t>{1, 4294967295u}));
}

TEST(PolicyFile, RefusesEachMistakeWithItsLineAndReason) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string rule = "[[rule]]\neffect = \"allow\"\nactions = [\"call\"]\n";
  std::string deepKey = "a";
  // Builds 66 dotted parts, more than the 64 levels allowed; the comment line placed before the
  // table checks that its dots and quoted text are not counted.
  for (int part = 0; part < 65; ++part) deepKey += ".a";
  const Case cases[] = {
      {"foo = 1\n",
       "p.toml:1: unknown key \"foo\" (a policy holds [[rule]] and [[reserve]] tables)"},
      {"[rules]\n",
       "p.toml:1: unknown key \"rules\" (a policy holds [[rule]] and [[reserve]] "
       "tables)"},
      {"[rule]\neffect = \"allow\"\n", "p.toml:1: rules are written [[rule]]"},
      {"[[rule]]\nactions = [\"call\"]\n", "p.toml:1: a rule needs \"effect\""},
      {"\n[[rule]]\neffect = \"deny\"\n", "p.toml:2: a rule needs \"actions\""},
      {"[[rule]]\neffect = \"permit\"\n", "p.toml:2: \"effect\" must be \"allow\" or \"deny\""},
      {"[[rule]]\neffect = true\n", "p.toml:2: \"effect\" must be \"allow\" or \"deny\""},
      {"[[rule]]\nactions = []\n", "p.toml:2: \"actions\" is empty"},
      {"[[rule]]\nactions = \"call\"\n", "p.toml:2: \"actions\" must be a list [...]"},
      {"[[rule]]\nactions = [\"call\",\n  \"fly\"]\n",
       "p.toml:3: unknown action \"fly\" (actions are \"register\", \"call\", \"monitor\" and "
       "\"replace\")"},
      {"[[rule]]\nactions = [3]\n",
       "p.toml:2: an action (actions are \"register\", \"call\", \"monitor\" and \"replace\")"},
      {(rule + "colour = \"red\"\n"), "p.toml:4: unknown key \"colour\" in a rule"},
      {(rule + "users = [\"weathred\"]\n"), "p.toml:4: unknown user \"weathred\""},
      {(rule + "groups = [\"no-such-group\"]\n"), "p.toml:4: unknown group \"no-such-group\""},
      {(rule + "users = [-1]\n"), "p.toml:4: uid -1 is out of range"},
      {(rule + "groups = [4294967295]\n"), "p.toml:4: gid 4294967295 is out of range"},
      {(rule + "users = [1.5]\n"), "p.toml:4: expected a user name or a uid"},
      {(rule + "users = []\n"), "p.toml:4: \"users\" is empty"},
      {(rule + "names = [\"bad\\u0007name\"]\n"), "p.toml:4: invalid name \"bad\\u0007name\""},
      {(rule + "names = [\"a*b\"]\n"), "p.toml:4: \"*\" may only end a name: \"a*b\""},
      {(rule + "names = [\"**\"]\n"), "p.toml:4: \"*\" may only end a name: \"**\""},
      {(rule + "names = [7]\n"), "p.toml:4: expected a name or a prefix ending in \"*\""},
      {(rule + "codes = [5000000000]\n"),
       "p.toml:4: expected a transaction code from 0 to 4294967295"},
      {"[[rule]]\neffect = \"allow\"\nactions = [\"call\", \"register\"]\ncodes = [1]\n",
       "p.toml:4: \"codes\" is only for rules whose actions are [\"call\"]"},
      {"[[rule]]\neffect = \"allow\"\nactions = [\"replace\"]\ncodes = [1]\n",
       "p.toml:4: \"codes\" is only for rules whose actions are [\"call\"]"},
      {"[[reserve]]\nnames = [\"x\"]\n", "p.toml:1: a reservation needs \"user\""},
      {"[[reserve]]\nuser = 0\n", "p.toml:1: a reservation needs \"names\""},
      {"[[reserve]]\nuser = 0\nnames = [\"x\"]\neffect = \"deny\"\n",
       "p.toml:4: unknown key \"effect\" in a reservation"},
      {"[[reserve]]\nuser = [0]\n", "p.toml:2: expected a user name or a uid"},
      {"# dots in comments and \"in.quotes\" are not nesting\n[" + deepKey + "]\n",
       "p.toml:2: nested deeper than 64 levels"},
  };
  for (const Case& test : cases) {
    PolicyRules rules;
    std::string error;
    EXPECT_FALSE(parse(test.text, &rules, &error)) << test.text;
    EXPECT_EQ(error, test.error) << test.text;
  }
}

TEST(PolicyFile, NamesTheLineOfATomlSyntaxError) {
  PolicyRules rules;
  std::string error;
  EXPECT_FALSE(parse("[[rule]]\neffect = \"allow\"\nactions = [\"call\"\n", &rules, &error));
  EXPECT_EQ(error.rfind("p.toml:3: ", 0), 0u) << error;
  // The parser quotes what it saw, a line end included: the error stays one line.
  EXPECT_FALSE(parse("x = f\nrest = \x19\n", &rules, &error));
  EXPECT_EQ(error, "p.toml:1: Error while parsing boolean: expected 'false', saw 'f\\n'");
}

TEST(PolicyFile, TellsAnAbsentFileFromAnUnreadableOrOversizedOne) {
  quorvel::testing::TempDir dir;
  PolicyRules rules;
  std::string error;
  EXPECT_EQ(readPolicyFile(dir.file("absent.toml"), &rules, &error), PolicyFileStatus::kAbsent);
  // Passing the directory itself gives kInvalid, not kAbsent.
  EXPECT_EQ(readPolicyFile(dir.path(), &rules, &error), PolicyFileStatus::kInvalid);
  EXPECT_EQ(error, dir.path() + ": not a regular file");
  // One byte over kMaxPolicyFileBytes is enough to be refused; the message states the limit in
  // bytes.
  std::ofstream(dir.file("huge.toml")) << std::string(kMaxPolicyFileBytes + 1, '#');
  EXPECT_EQ(readPolicyFile(dir.file("huge.toml"), &rules, &error), PolicyFileStatus::kInvalid);
  EXPECT_EQ(error, dir.file("huge.toml") + ": larger than 1048576 bytes");
}

TEST(PolicyFile, TheInstalledExampleIsAValidPolicy) {
  PolicyRules rules;
  std::string error;
  // The counts are those of the installed example and must follow any change to it.
  EXPECT_EQ(readPolicyFile(QUORVEL_POLICY_EXAMPLE, &rules, &error), PolicyFileStatus::kRead)
      << error;
  EXPECT_EQ(rules.rules.size(), 4u);
  EXPECT_EQ(rules.reservations.size(), 1u);
}

}  // namespace
}  // namespace quorvel::manager
