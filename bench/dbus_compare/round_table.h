// The comparison's arithmetic and its printed table: percentiles of one run's
// call times, medians over rounds, the project's ratio to a peer taken within
// each round, and a markdown table of it all. Values only; thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

// The value below which `fraction` (0..1) of samples lie (nearest rank);
// nullopt for no samples. Takes the samples by value: it sorts them.
std::optional<double> percentile(std::vector<double> samples, double fraction);

// The median of the values that are present; nullopt when none is.
std::optional<double> median(const std::vector<std::optional<double>>& values);

// project[i] / peer[i] for each round where both are present and the peer's
// value is not 0, so that a slow round of one system is only ever compared
// with the same round of the other.
std::vector<std::optional<double>> pairedRatios(const std::vector<std::optional<double>>& project,
                                                const std::vector<std::optional<double>>& peer);

// One measurement across the systems: values[s][round], nullopt for a round
// that failed or a system that was not run.
struct MeasuredRow {
  std::string label;
  std::string unit;
  std::vector<std::vector<std::optional<double>>> values;
};

// A markdown table: one column per system (median and min–max over the
// rounds), then "system0 ÷ systemN" for each other system (median of the
// paired ratios). systemNames[0] is the project.
std::string formatTable(const std::vector<std::string>& systemNames,
                        const std::vector<MeasuredRow>& rows);

}  // namespace quorvel::bench
