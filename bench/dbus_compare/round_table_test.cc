/*
 * Pins the table arithmetic with worked inputs: nearest-rank percentiles, medians that skip failed
 * rounds, and ratios paired round by round. It also checks the exact markdown of a two-system
 * table, including the dashes for a system whose only round failed.
 */
#include "bench/dbus_compare/round_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {
namespace {

using Values = std::vector<std::optional<double>>;

TEST(RoundTable, PercentileTakesTheNearestRank) {
  struct Case {
    std::vector<double> samples;
    double fraction;
    double expected;
  };
  const std::vector<Case> cases = {
      {{5}, 0.5, 5},
      {{5}, 0.99, 5},
      {{4, 1, 3, 2}, 0.5, 2},  // unsorted input; the lower of the middle two
      {{4, 1, 3, 2}, 0.99, 4},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 9},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.0, 1},
  };
  for (const Case& c : cases) {
    // The fraction is streamed into the failure message so that a failing case can be told apart.
    EXPECT_EQ(percentile(c.samples, c.fraction), c.expected) << c.fraction;
  }
  EXPECT_EQ(percentile({}, 0.5), std::nullopt);
}

TEST(RoundTable, MedianSkipsRoundsThatFailed) {
  struct Case {
    Values values;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {{3.0, 1.0, 2.0}, 2.0},
      {{4.0, 1.0, 3.0, 2.0}, 2.5},
      {{std::nullopt, 5.0, std::nullopt}, 5.0},
      {{std::nullopt}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(median(c.values), c.expected);
}

TEST(RoundTable, RatiosPairTheSameRoundOnly) {
  // The slow third round of the peer is compared with the project's third
  // round, never with a median taken over other rounds.
  const Values ratios =
      pairedRatios({10.0, 20.0, 30.0, std::nullopt, 5.0}, {5.0, 10.0, 60.0, 1.0, 0.0});
  // Round 4 lacks the project's value and round 5 has a peer value of 0, so both stay nullopt; the
  // median of 2, 2 and 0.5 is 2.
  EXPECT_EQ(ratios, (Values{2.0, 2.0, 0.5, std::nullopt, std::nullopt}));
  EXPECT_EQ(median(ratios), 2.0);
}

TEST(RoundTable, TableHasMediansRangesAndRatios) {
  const std::vector<MeasuredRow> rows = {
      {"small call, p50", "µs", {{100.0, 120.0, 110.0}, {200.0, 220.0, 330.0}}},
      {"pipelined", "calls/s", {{std::nullopt}, {5000.0}}},
  };
  // The ratio is the median of 100/200, 120/220 and 110/330, that is 0.5, 0.545 and 0.333, printed
  // as 0.500x. In the pipelined row the project's only round failed, so its cell and the ratio are
  // dashes, while the peer's single round prints without a range.
  EXPECT_EQ(formatTable({"project", "peer"}, rows),
            "| measure | unit | project | peer | project ÷ peer |\n"
            "|---|---|---|---|---|\n"
            "| small call, p50 | µs | 110 (100–120) | 220 (200–330) | 0.500x |\n"
            "| pipelined | calls/s | — | 5000 | — |\n");
}

}  // namespace
}  // namespace quorvel::bench
