/*
 * Groups names into classes by the set of rules that cover them, so a decision made for one class
 * applies to all of its names. The constructor indexes every pattern text with the rules that use
 * it exactly or as a prefix, and keeps the distinct prefix lengths longest first. It computes each
 * text's covering bits and merges equal bit sets into one class. classOf() maps a name to a class
 * by an exact lookup, then by its longest prefix; coveringRules() reads that class's row.
 */
#include "service_manager/name_patterns.h"

#include <algorithm>
#include <functional>
#include <map>

namespace quorvel::manager {
namespace {

// Bit index % 64 of word index / 64, so rule 65 sets bit 1 of word 1. The vector must already hold
// that word.
void setBit(std::vector<uint64_t>* bits, uint32_t index) {
  (*bits)[index / 64] |= uint64_t{1} << (index % 64);
}

}  // namespace

bool NamePatterns::covers(const std::u16string& name) const {
  if (everyName) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const Pattern& pattern) {
    // starts_with is also true when the name equals the prefix text, so a prefix covers its own
    // stem.
    return pattern.isPrefix ? name.starts_with(pattern.text) : name == pattern.text;
  });
}

// This is the word count rounded up and never below one: 70 rules need 2 words, and no rules still
// get 1.
NameCoverage::NameCoverage(const std::vector<const NamePatterns*>& rules)
    : words_(std::max<size_t>(1, (rules.size() + 63) / 64)) {
  // Rules that cover every name are set in the bits of every class, including the class no pattern
  // reaches.
  std::vector<uint64_t> everyName(words_, 0);
  for (uint32_t rule = 0; rule < rules.size(); ++rule) {
    if (rules[rule]->everyName) {
      setBit(&everyName, rule);
      continue;
    }
    for (const NamePatterns::Pattern& pattern : rules[rule]->patterns) {
      // Keyed by text, so a text named by several rules, or both exactly and as a prefix, shares
      // one entry.
      TextRules& named = texts_[pattern.text];
      (pattern.isPrefix ? named.prefix : named.exact).push_back(rule);
    }
  }
  for (const auto& [text, named] : texts_) {
    if (!named.prefix.empty()) prefixLengths_.push_back(text.size());
  }
  // Longest first, so the first prefix found for a name is its longest one.
  std::sort(prefixLengths_.begin(), prefixLengths_.end(), std::greater<>());
  prefixLengths_.erase(std::unique(prefixLengths_.begin(), prefixLengths_.end()),
                       prefixLengths_.end());

  // The default initializer left one zero word, which would otherwise sit in front of class 0.
  coverage_.clear();
  // Equal bit sets get one class id, numbered in the order they first appear.
  std::map<std::vector<uint64_t>, uint32_t> classesByCoverage;
  const auto classFor = [&](const std::vector<uint64_t>& bits) {
    const auto [entry, added] =
        classesByCoverage.emplace(bits, static_cast<uint32_t>(classesByCoverage.size()));
    if (added) coverage_.insert(coverage_.end(), bits.begin(), bits.end());
    return entry->second;
  };
  // Built first, so the uncovered class is always class 0.
  uncoveredClass_ = classFor(everyName);
  for (auto& [text, named] : texts_) {
    std::vector<uint64_t> bits = everyName;
    addPrefixRules(text, &bits);
    // A name whose longest prefix is this text is covered by exactly this text's prefixes, which
    // addPrefixRules finds with the text itself included.
    if (!named.prefix.empty()) named.prefixClass = classFor(bits);
    if (named.exact.empty()) continue;
    // A name equal to the text also gets the rules that name it exactly, on top of its prefix
    // rules.
    for (const uint32_t rule : named.exact) setBit(&bits, rule);
    named.exactClass = classFor(bits);
  }
}

void NameCoverage::addPrefixRules(std::u16string_view name, std::vector<uint64_t>* bits) const {
  for (const size_t length : prefixLengths_) {
    if (length > name.size()) continue;
    const auto found = texts_.find(name.substr(0, length));
    if (found == texts_.end()) continue;
    for (const uint32_t rule : found->second.prefix) setBit(bits, rule);
  }
}

uint32_t NameCoverage::classOf(const std::u16string& name) const {
  if (const auto equal = texts_.find(name); equal != texts_.end() && !equal->second.exact.empty()) {
    return equal->second.exactClass;
  }
  const std::u16string_view view(name);
  for (const size_t length : prefixLengths_) {
    if (length > view.size()) continue;
    const auto found = texts_.find(view.substr(0, length));
    // An entry used only as an exact name covers nothing longer than itself, so it is passed over.
    if (found != texts_.end() && !found->second.prefix.empty()) return found->second.prefixClass;
  }
  return uncoveredClass_;
}

const uint64_t* NameCoverage::coveringRules(uint32_t nameClass) const {
  // A class id at or beyond classCount() gets null instead of a pointer past the rows.
  if (nameClass >= classCount()) return nullptr;
  return coverage_.data() + size_t{nameClass} * words_;
}

}  // namespace quorvel::manager
