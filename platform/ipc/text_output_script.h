// The write sequence text_output_writer plays and text_output_test checks:
// many small writes alternating between the two streams, lone newlines,
// numbers, and writes around and above the 64 KiB buffer size. Test-only.
#pragma once

#include <string>
#include <vector>

#include "quorvel/ipc/text_output.h"

namespace quorvel::testing {

struct ScriptStep {
  bool toError = false;
  bool asNumber = false;  // written with operator<<(unsigned)
  unsigned number = 0;
  std::string text;  // written with write(), or the number's decimal form

  void play() const {
    TextOutput& stream = toError ? standardError() : standardOutput();
    if (asNumber) {
      stream << number;
    } else {
      stream.write(text.data(), text.size());
    }
  }
};

inline std::string patterned(size_t length, char first) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

inline std::vector<ScriptStep> textOutputScript() {
  std::vector<ScriptStep> steps;
  for (unsigned i = 0; i < 3000; ++i) {
    const bool toError = i % 3 == 1 || i % 7 == 0;
    if (i % 11 == 0) {
      steps.push_back({toError, true, i * 7919u, std::to_string(i * 7919u)});
    } else if (i % 5 == 0) {
      steps.push_back({toError, false, 0, "\n"});
    } else {
      steps.push_back({toError, false, 0, patterned(1 + i % 40, toError ? 'a' : 'A')});
    }
    if (i == 600) steps.push_back({false, false, 0, patterned(100000, '0')});
    if (i == 1200) steps.push_back({true, false, 0, patterned(65536, 'A')});
    if (i == 1800) steps.push_back({false, false, 0, patterned(65535, 'a')});
    if (i == 2400) steps.push_back({true, false, 0, patterned(200000, '!')});
  }
  return steps;
}

inline std::string expectedBytes(const std::vector<ScriptStep>& steps, bool standardOut,
                                 bool standardErr) {
  std::string bytes;
  for (const ScriptStep& step : steps) {
    if (step.toError ? standardErr : standardOut) bytes += step.text;
  }
  return bytes;
}

}  // namespace quorvel::testing
