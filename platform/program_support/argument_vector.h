// For tests of command-line parsers: a mutable argv, as getopt_long wants,
// built from words, with argv[0] the program. It owns the words; argv() and
// the values a parser keeps point into them and live as long as it does.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class ArgumentVector {
 public:
  explicit ArgumentVector(std::vector<std::string> words, std::string program = "program")
      : words_(std::move(words)) {
    words_.insert(words_.begin(), std::move(program));
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace quorvel
