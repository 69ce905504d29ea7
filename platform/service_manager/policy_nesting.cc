#include "service_manager/policy_nesting.h"

#include <vector>

namespace quorvel::manager {
namespace {

// Walks the text as TOML's lexer would, counting the level of the node each
// key part, header part or bracket opens. Text toml++ would refuse may be
// counted too high, never too low before the first point toml++ refuses.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  size_t run() {
    while (at_ < text_.size()) {
      if (!step()) return line_;
    }
    return 0;
  }

 private:
  struct Frame {
    bool isTable;  // an inline table {...}, else an array [...]
    size_t level;  // the level of the container itself
  };

  // False once the nesting went too deep.
  bool step() {
    const char byte = text_[at_];
    if (byte == '"' || byte == '\'') return skipString(byte);
    ++at_;
    switch (byte) {
      case '\n':
        ++line_;
        if (frames_.empty() && !inHeader_) startKey(headerLevel_);
        return true;
      case '#':
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
        return true;
      case '.':
        return !inKey_ || deeper();
      case '=':
        inKey_ = false;
        return true;
      case '[':
      case '{':
        return open(byte == '{');
      case ']':
      case '}':
        return close();
      case ',':
        if (!frames_.empty()) {
          const Frame& top = frames_.back();
          top.isTable ? startKey(top.level) : (void)(level_ = top.level + 1);
        }
        return true;
      default:
        return true;
    }
  }

  void startKey(size_t containerLevel) {
    inKey_ = true;
    level_ = containerLevel + 1;
  }
  bool deeper() { return ++level_ <= kMaxPolicyNesting; }

  bool open(bool isTable) {
    if (frames_.empty() && inKey_ && !isTable) {
      // A table header, [a.b] or [[a.b]] (one more level for the array).
      if (!inHeader_) {
        inHeader_ = true;
        level_ = 1;
        return true;
      }
      return deeper();
    }
    frames_.push_back({isTable, level_});
    if (isTable) {
      startKey(level_);
    } else {
      inKey_ = false;
      ++level_;
    }
    return level_ <= kMaxPolicyNesting;
  }

  bool close() {
    if (frames_.empty()) {
      if (inHeader_) {
        inHeader_ = false;
        headerLevel_ = level_;
      }
      return true;
    }
    frames_.pop_back();
    inKey_ = false;
    return true;
  }

  // Skips a string of any of the four kinds; only basic ones have escapes.
  bool skipString(char quote) {
    const bool multiLine =
        text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    at_ += multiLine ? 3 : 1;
    while (at_ < text_.size()) {
      const char byte = text_[at_];
      if (byte == '\\' && quote == '"') {
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ++line_;
        at_ += 2;
        continue;
      }
      if (byte == '\n') {
        if (!multiLine) return true;  // toml++ refuses this; resync on the line
        ++line_;
      }
      ++at_;
      if (byte != quote) continue;
      if (!multiLine) return true;
      size_t run = 1;
      while (at_ < text_.size() && text_[at_] == quote) {
        ++run;
        ++at_;
      }
      if (run >= 3) return true;
    }
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  size_t line_ = 1;
  std::vector<Frame> frames_;
  bool inKey_ = true;
  bool inHeader_ = false;
  size_t headerLevel_ = 0;
  size_t level_ = 1;
};

}  // namespace

size_t lineNestedTooDeep(std::string_view text) { return NestingScan(text).run(); }

}  // namespace quorvel::manager
