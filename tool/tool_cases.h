// The tool's case tables, each written once and run by every test layer that
// needs it: the unit tests against fakes and the end-to-end tests against the
// real programs. Test-only; plain values, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tolvane::cases {

// Words after "intent", the seven items of the record they make (action,
// data, type, launch flags, component, 0, -1) and how many words it took.
struct IntentCase {
  std::vector<std::string> words;
  std::string items;
  int consumed;
};

// Words after "call SERVICE", the code sent and the items after the token.
struct SentCase {
  std::vector<std::string> words;
  uint32_t code;
  std::string items;
};

// Words after "call SERVICE" that stop the call before the request is sent,
// and what standard error says.
struct ArgumentErrorCase {
  std::vector<std::string> words;
  std::string err;
};

// A command line that prints the usage text and runs no command: the exit
// status and what standard error says.
struct UsageCase {
  std::vector<std::string> words;
  int status;
  std::string err;
};

// Names a case by its words in test output.
inline void printWords(const std::vector<std::string>& words, std::ostream* os) {
  *os << '{';
  for (size_t i = 0; i < words.size(); ++i) *os << (i == 0 ? "\"" : ", \"") << words[i] << '"';
  *os << '}';
}
inline void PrintTo(const IntentCase& c, std::ostream* os) { printWords(c.words, os); }
inline void PrintTo(const SentCase& c, std::ostream* os) { printWords(c.words, os); }
inline void PrintTo(const ArgumentErrorCase& c, std::ostream* os) { printWords(c.words, os); }
inline void PrintTo(const UsageCase& c, std::ostream* os) { printWords(c.words, os); }

inline const std::string kNoIntentFields = "i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1";

inline const std::vector<IntentCase>& intentCases() {
  static const std::vector<IntentCase> cases = {
      {{}, kNoIntentFields, 0},
      {{"action=A", "data=B"}, "s16 \"A\", s16 \"B\", i32 -1, i32 0, i32 -1, i32 0, i32 -1", 2},
      {{"component=C", "type=T", "launchFlags=16"},
       "i32 -1, i32 -1, s16 \"T\", i32 16, s16 \"C\", i32 0, i32 -1",
       3},
      {{"component=C", "data=D", "data="},
       "i32 -1, i32 -1, i32 -1, i32 0, s16 \"C\", i32 0, i32 -1",
       3},
      // The last occurrence of a key wins; a bare key makes the field absent.
      {{"action=A", "action=B"}, "s16 \"B\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 2},
      {{"action=A", "action"}, kNoIntentFields, 2},
      {{"action=A", "action=B", "type=T", "type"},
       "s16 \"B\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
       4},
      {{"data=D", "data="}, kNoIntentFields, 2},
      // Launch flags: decimal only, wrapped to 32 bits, 0 without a value.
      {{"launchFlags=16"}, "i32 -1, i32 -1, i32 -1, i32 16, i32 -1, i32 0, i32 -1", 1},
      {{"launchFlags=0x10"}, kNoIntentFields, 1},
      {{"launchFlags=-1"}, "i32 -1, i32 -1, i32 -1, i32 -1, i32 -1, i32 0, i32 -1", 1},
      {{"launchFlags=4294967312"}, "i32 -1, i32 -1, i32 -1, i32 16, i32 -1, i32 0, i32 -1", 1},
      {{"launchFlags=7", "launchFlags"}, kNoIntentFields, 2},
      {{"launchFlags=9", "launchFlags"}, kNoIntentFields, 2},
      // '=' runs: leading ones skipped, a run separates once, text after a
      // second separator is not read.
      {{"action=x=y"}, "s16 \"x\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 1},
      {{"=action=x"}, "s16 \"x\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 1},
      {{"action==x"}, "s16 \"x\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 1},
      // Keys are exact; unknown ones, categories and other argument words
      // are consumed and change nothing.
      {{"colour=red"}, kNoIntentFields, 1},
      {{"colour=red", "Action=A", "action=A"},
       "s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
       3},
      {{"action=A", "i32", "5"}, "s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 3},
      {{"intent", "data=D", "null"}, "i32 -1, s16 \"D\", i32 -1, i32 0, i32 -1, i32 0, i32 -1", 3},
      {{"categories=a,b,c", "categories"}, kNoIntentFields, 2},
      {{"categories=c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14,c15,c16,c17"},
       kNoIntentFields,
       1},
      // An empty or all-'=' word ends the group and is left at the cursor.
      {{"action=A", "", "data=B"}, "s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 1},
      {{"action=A", ""}, "s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 1},
      {{"action=A", "", "i32", "1"}, "s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1", 1},
      {{"action=A", "==", "i32", "5"},
       "s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
       1},
      {{"===", "action=A"}, kNoIntentFields, 0},
      {{"==", "i32", "1"}, kNoIntentFields, 0},
      // Values reach the request as UTF-16.
      {{"type=caf\xc3\xa9"},
       "i32 -1, i32 -1, s16 \"caf\xc3\xa9\", i32 0, i32 -1, i32 0, i32 -1",
       1},
  };
  return cases;
}

// "call SERVICE 3 intent WORDS": the intent cases whose words all go into the
// record, as calls.
inline std::vector<SentCase> intentCallsSent() {
  std::vector<SentCase> sent;
  for (const IntentCase& c : intentCases()) {
    if (c.consumed != static_cast<int>(c.words.size())) continue;
    std::vector<std::string> words = {"3", "intent"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    sent.push_back({words, 3, c.items});
  }
  return sent;
}

// The other intent cases, as calls: the word that ends the group is then no
// argument the call knows.
inline std::vector<ArgumentErrorCase> intentCallErrors() {
  std::vector<ArgumentErrorCase> errors;
  for (const IntentCase& c : intentCases()) {
    if (c.consumed == static_cast<int>(c.words.size())) continue;
    std::vector<std::string> words = {"3", "intent"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    errors.push_back({words, "tolvane: unknown option " + c.words[c.consumed] + "\n"});
  }
  return errors;
}

inline const std::vector<SentCase>& sentCases() {
  static const std::vector<SentCase> cases = {
      {{"3"}, 3, ""},
      {{"3", "i32", "7", "s16", "hello", "null"}, 3, "i32 7, s16 \"hello\", null"},
      {{"3", "i32", "-1"}, 3, "i32 -1"},
      {{"3", "i32", "4294967295", "i32", "2147483648"}, 3, "i32 -1, i32 -2147483648"},
      {{"3", "i32", "4294967295", "i32", "abc"}, 3, "i32 -1, i32 0"},
      {{"3", "i32", "abc", "i32", " 12xyz"}, 3, "i32 0, i32 12"},
      {{"abc"}, 0, ""},
      {{"-1"}, 0xFFFFFFFFu, ""},
      {{"4294967295"}, 0xFFFFFFFFu, ""},
      {{"4294967299"}, 3, ""},
      // Argument words are read as values wherever a value is due.
      {{"3", "s16", "i32", "s16", "-h", "s16", ""}, 3, "s16 \"i32\", s16 \"-h\", s16 \"\""},
      {{"3", "s16", "caf\xc3\xa9 \"q\"\n"}, 3, "s16 \"caf\xc3\xa9 \\\"q\\\"\\n\""},
      {{"7", "s16", "caf\xc3\xa9 \"q\"", "s16", ""}, 7, "s16 \"caf\xc3\xa9 \\\"q\\\"\", s16 \"\""},
      {{"3", "null", "null"}, 3, "null, null"},
      // An intent record among other items; a second "intent" in a group is
      // consumed and the group goes on.
      {{"3", "i32", "1", "intent", "action=A", "data=B"},
       3,
       "i32 1, s16 \"A\", s16 \"B\", i32 -1, i32 0, i32 -1, i32 0, i32 -1"},
      {{"3", "i32", "1", "intent", "action=A", "i32", "5"},
       3,
       "i32 1, s16 \"A\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1"},
      {{"3", "intent", "launchFlags=16", "categories=x,y", "intent", "data=B"},
       3,
       "i32 -1, s16 \"B\", i32 -1, i32 16, i32 -1, i32 0, i32 -1"},
  };
  return cases;
}

inline const std::vector<ArgumentErrorCase>& argumentErrorCases() {
  static const std::vector<ArgumentErrorCase> cases = {
      {{"3", "i32"}, "tolvane: no integer supplied for 'i32'\n"},
      {{"3", "i32", "1", "s16", "x", "i32"}, "tolvane: no integer supplied for 'i32'\n"},
      {{"3", "s16"}, "tolvane: no string supplied for 's16'\n"},
      {{"3", "i32", "1", "s16"}, "tolvane: no string supplied for 's16'\n"},
      {{"3", "i32", "7", "s16"}, "tolvane: no string supplied for 's16'\n"},
      {{"3", "bogus"}, "tolvane: unknown option bogus\n"},
      {{"3", "i32", "1", "I32", "2", "s16"}, "tolvane: unknown option I32\n"},
      {{"3", "i32", "7", "I32", "8"}, "tolvane: unknown option I32\n"},
      {{"3", "-h"}, "tolvane: unknown option -h\n"},
      {{"3", "null", "-h"}, "tolvane: unknown option -h\n"},
      {{"3", ""}, "tolvane: unknown option \n"},
  };
  return cases;
}

inline const std::vector<UsageCase>& usageCases() {
  static const std::vector<UsageCase> cases = {
      {{}, 0, ""},
      {{"-h"}, 0, ""},
      {{"-?"}, 0, ""},
      {{"-h", "list"}, 0, ""},
      {{"-?", "check", "alpha"}, 0, ""},
      {{"-?", "call", "alpha", "1"}, 0, ""},
      {{"-hh"}, 0, ""},
      {{"--"}, 0, ""},
      {{"frobnicate"}, 10, "tolvane: Unknown command frobnicate\n"},
      {{"List"}, 10, "tolvane: Unknown command List\n"},
      {{"CHECK", "alpha"}, 10, "tolvane: Unknown command CHECK\n"},
      {{""}, 10, "tolvane: Unknown command \n"},
      {{"--", "lists"}, 10, "tolvane: Unknown command lists\n"},
      {{"check"}, 10, "tolvane: No service specified for check\n"},
  };
  return cases;
}

}  // namespace tolvane::cases
