/*
 * Checks NameCoverage against NamePatterns::covers, which serves as the reference. For each sample
 * name, the bit of every rule in the name's class must agree with covers(). Further tests check
 * that many names collapse into few classes, that equal coverage is merged, and how a coverage
 * with no rules behaves.
 */
#include "service_manager/name_patterns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorvel::manager {
namespace {

NamePatterns patterns(std::initializer_list<NamePatterns::Pattern> list) {
  NamePatterns made;
  // The default everyName is true, which would make the pattern list unused.
  made.everyName = false;
  made.patterns = list;
  return made;
}

// The pointers point into the caller's vector, which must stay unchanged while they are used.
std::vector<const NamePatterns*> pointersTo(const std::vector<NamePatterns>& rules) {
  std::vector<const NamePatterns*> pointers;
  for (const NamePatterns& rule : rules) pointers.push_back(&rule);
  return pointers;
}

bool covered(const NameCoverage& coverage, uint32_t nameClass, size_t rule) {
  const uint64_t* bits = coverage.coveringRules(nameClass);
  // A null row, for an unknown class, counts as not covered.
  return bits != nullptr && ((bits[rule / 64] >> (rule % 64)) & 1) != 0;
}

// The 60 fillers bring the total to 70 rules, so the last two rules fall in the second word.
TEST(NameCoverage, AClassIsCoveredByExactlyTheRulesThatCoverItsNames) {
  std::vector<NamePatterns> rules = {
      patterns({{u"a.", true}}),
      patterns({{u"a.b.", true}, {u"x", false}}),
      patterns({{u"a.b.c", false}}),
      patterns({{u"a.b", true}}),  // also covers its stem "a.b"
      NamePatterns{},              // every name
      patterns({{u"a.b.c", true}, {u"a.b.c", false}}),
      patterns({}),  // no name at all
      patterns({{u"x", false}}),
  };
  // Enough rules that the later ones land in a second word.
  for (int filler = 0; filler < 60; ++filler) {
    // The filler letters repeat after 26, so several rules share one exact text.
    rules.push_back(patterns({{u"filler" + std::u16string(1, u'a' + filler % 26), false}}));
  }
  rules.push_back(patterns({{u"a.b.", true}}));
  rules.push_back(patterns({{u"late", false}}));
  const NameCoverage coverage(pointersTo(rules));
  ASSERT_EQ(coverage.wordCount(), 2u);
  // The list includes boundary names: a prefix's stem, a longer name past an exact text, and a.bc,
  // which starts with a.b but not with a.b.
  const std::u16string names[] = {u"a",     u"a.",     u"a.x",     u"a.b",   u"a.b.",
                                  u"a.b.c", u"a.b.cd", u"a.b.d",   u"x",     u"xy",
                                  u"late",  u"lately", u"fillerb", u"other", u"a.bc"};
  for (const std::u16string& name : names) {
    const uint32_t nameClass = coverage.classOf(name);
    ASSERT_LT(nameClass, coverage.classCount());
    for (size_t rule = 0; rule < rules.size(); ++rule) {
      EXPECT_EQ(covered(coverage, nameClass, rule), rules[rule].covers(name))
          << "rule " << rule << ", name " << std::string(name.begin(), name.end());
    }
  }
}

// Rule 0 covers prefix svc. and exact admin; rule 1 covers admin and prefix svc.x. The svc. names
// fall in rule 0's class, the svc.x. names in the class of both rules, and the free. names in the
// uncovered class.
TEST(NameCoverage, ManyNamesFallInFewClassesAndNamesCoveredAlikeShareOne) {
  const std::vector<NamePatterns> rules = {
      patterns({{u"svc.", true}, {u"admin", false}}),
      patterns({{u"admin", false}, {u"svc.x.", true}}),
  };
  const NameCoverage coverage(pointersTo(rules));
  std::set<uint32_t> classes;
  for (int index = 0; index < 1000; ++index) {
    const std::u16string number(1, static_cast<char16_t>(u'0' + index % 10));
    classes.insert(coverage.classOf(u"svc." + number + std::u16string(index / 10, u'z')));
    classes.insert(coverage.classOf(u"svc.x." + number));
    classes.insert(coverage.classOf(u"free." + number));
  }
  // Covered by the first rule, by both, by neither.
  EXPECT_EQ(classes.size(), 3u);
  // "admin" and "svc.x.y" are covered alike: three texts, yet three classes, not four.
  EXPECT_EQ(coverage.classOf(u"admin"), coverage.classOf(u"svc.x.y"));
  // The three texts plus the uncovered class would make four classes. Because admin and svc.x.
  // share their coverage, there are three.
  EXPECT_EQ(coverage.classCount(), 3u);
}

TEST(NameCoverage, WithoutRulesEveryNameIsInOneClassThatNothingCovers) {
  const NameCoverage none;
  EXPECT_EQ(none.classCount(), 1u);
  EXPECT_EQ(none.classOf(u"anything"), 0u);
  ASSERT_NE(none.coveringRules(0), nullptr);
  EXPECT_EQ(none.coveringRules(0)[0], 0u);
  // Only class 0 exists, so class 1 gets no row.
  EXPECT_EQ(none.coveringRules(1), nullptr);
}

}  // namespace
}  // namespace quorvel::manager
