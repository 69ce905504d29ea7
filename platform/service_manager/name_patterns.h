// NamePatterns: the names a policy rule or reservation covers. NameCoverage:
// which of a list of rules' patterns cover a name, as classes of names that
// the same rules cover. A first-match decision made for one name of a class
// holds for every name of it, so deciding per class costs nothing per name.
// Both are immutable once built and thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::manager {

// Every name, or a list of exact names and prefixes ("quorvel.system." from
// "quorvel.system.*").
struct NamePatterns {
  struct Pattern {
    std::u16string text;
    bool isPrefix = false;
  };
  bool everyName = true;
  std::vector<Pattern> patterns;  // used only when everyName is false

  bool covers(const std::u16string& name) const;
};

// A name's class is fixed by the exact pattern text it equals, or else by the
// longest prefix text it starts with (the shorter prefixes covering it are
// that one's prefixes too). So however many names there are, there are at
// most as many classes as distinct pattern texts, plus one for names no
// pattern covers; classes the same rules cover are merged.
class NameCoverage {
 public:
  // No rules: every name is in class 0, which no rule covers.
  NameCoverage() = default;
  // rules[i] is rule i; what it needs of the patterns is copied.
  explicit NameCoverage(const std::vector<const NamePatterns*>& rules);

  uint32_t classOf(const std::u16string& name) const;
  size_t classCount() const { return coverage_.size() / words_; }
  // 64-bit words per class.
  size_t wordCount() const { return words_; }
  // wordCount() words: bit i % 64 of word i / 64 is set when rule i covers
  // the class's names. Null for a class beyond classCount().
  const uint64_t* coveringRules(uint32_t nameClass) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view text) const {
      return std::hash<std::u16string_view>{}(text);
    }
  };
  // The rules that name one text, as an exact name and as a prefix, and the
  // classes of a name equal to it and of a name it is the longest prefix of.
  struct TextRules {
    std::vector<uint32_t> exact;
    std::vector<uint32_t> prefix;
    uint32_t exactClass = 0;
    uint32_t prefixClass = 0;
  };

  // Marks the rules whose prefixes begin name.
  void addPrefixRules(std::u16string_view name, std::vector<uint64_t>* bits) const;

  size_t words_ = 1;
  std::vector<uint64_t> coverage_ = std::vector<uint64_t>(1, 0);  // classCount() × words_
  std::unordered_map<std::u16string, TextRules, TextHash, std::equal_to<>> texts_;
  std::vector<size_t> prefixLengths_;  // of the texts used as prefixes, longest first
  uint32_t uncoveredClass_ = 0;        // names no exact text or prefix covers
};

}  // namespace quorvel::manager
