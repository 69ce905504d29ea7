/*
 * Turns per-round measurements into the comparison's markdown table. percentile and median reduce
 * samples, and pairedRatios divides the project's value by a peer's, round by round. formatTable
 * prints one column per system, as the median with min–max, then one ratio column per peer, as the
 * median of the paired ratios. Missing rounds are skipped throughout, and a cell with nothing to
 * show prints a dash.
 */
#include "bench/dbus_compare/round_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel::bench {

std::optional<double> percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // Nearest rank is ceil(fraction × n), clamped to 1..n: 10 samples at 0.9 give rank 9, the 9th
  // smallest, and fraction 0 gives rank 0, clamped to the smallest.
  const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

std::optional<double> median(const std::vector<std::optional<double>>& values) {
  std::vector<double> present;
  for (const auto& value : values) {
    if (value) present.push_back(*value);
  }
  if (present.empty()) return std::nullopt;
  std::sort(present.begin(), present.end());
  const size_t middle = present.size() / 2;
  // An even count averages the two middle values: {1,2,3,4} gives (2+3)/2 = 2.5.
  return present.size() % 2 == 1 ? present[middle] : (present[middle - 1] + present[middle]) / 2;
}

std::vector<std::optional<double>> pairedRatios(const std::vector<std::optional<double>>& project,
                                                const std::vector<std::optional<double>>& peer) {
  // Rounds past the shorter input are dropped. A round with either value missing, or a peer value
  // of 0, stays nullopt instead of dividing by zero.
  std::vector<std::optional<double>> ratios(std::min(project.size(), peer.size()));
  for (size_t round = 0; round < ratios.size(); ++round) {
    if (project[round] && peer[round] && *peer[round] != 0) {
      ratios[round] = *project[round] / *peer[round];
    }
  }
  return ratios;
}

namespace {

// Three significant digits at most, no exponent: 0.873, 12.4, 153, 51234.
std::string formatValue(double value) {
  const double magnitude = std::fabs(value);
  // The number of decimals falls as the magnitude grows: 0.8734 prints 0.873, 12.44 prints 12.4
  // and 153.2 prints 153.
  const int decimals = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string spreadCell(const std::vector<std::optional<double>>& values) {
  const std::optional<double> middle = median(values);
  if (!middle) return "—";
  // Low and high are seeded with the median, so they need no sentinel and never see a missing
  // round.
  double low = *middle;
  double high = *middle;
  for (const auto& value : values) {
    if (!value) continue;
    low = std::min(low, *value);
    high = std::max(high, *value);
  }
  std::string cell = formatValue(*middle);
  // The range is added whenever more than one round exists, failed ones included, so {nullopt, 5}
  // prints 5 (5–5).
  if (values.size() > 1) cell += " (" + formatValue(low) + "–" + formatValue(high) + ")";
  return cell;
}

std::string ratioCell(const std::vector<std::optional<double>>& project,
                      const std::vector<std::optional<double>>& peer) {
  const std::optional<double> ratio = median(pairedRatios(project, peer));
  return ratio ? formatValue(*ratio) + "x" : "—";
}

}  // namespace

std::string formatTable(const std::vector<std::string>& systemNames,
                        const std::vector<MeasuredRow>& rows) {
  std::string table = "| measure | unit |";
  std::string rule = "|---|---|";
  for (const std::string& name : systemNames) {
    table += " " + name + " |";
    rule += "---|";
  }
  // Ratio columns always put systemNames[0] in the numerator.
  for (size_t peer = 1; peer < systemNames.size(); ++peer) {
    table += " " + systemNames[0] + " ÷ " + systemNames[peer] + " |";
    rule += "---|";
  }
  table += "\n" + rule + "\n";
  for (const MeasuredRow& row : rows) {
    table += "| " + row.label + " | " + row.unit + " |";
    for (size_t system = 0; system < systemNames.size(); ++system) {
      // A row with fewer value vectors than systems shows a dash for each system it lacks.
      table += " " + (system < row.values.size() ? spreadCell(row.values[system]) : "—") + " |";
    }
    for (size_t peer = 1; peer < systemNames.size(); ++peer) {
      // A ratio needs both the project's vector and this peer's; otherwise the cell is a dash.
      const bool measured = peer < row.values.size() && !row.values.empty();
      table += " " + (measured ? ratioCell(row.values[0], row.values[peer]) : "—") + " |";
    }
    table += "\n";
  }
  return table;
}

}  // namespace quorvel::bench
