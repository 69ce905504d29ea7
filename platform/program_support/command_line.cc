#include "program_support/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "program_support/program_version.h"

namespace quorvel {
namespace {

// Every program answers these two; they come last in --help.
constexpr int kHelpId = -1;
constexpr int kVersionId = -2;
// getopt_long returns a long option as kFirstLongValue + its index, so the
// long and short forms of one option are told apart by the value alone.
constexpr int kFirstLongValue = 256;
// What getopt_long returns for an operand when the scan keeps argv's order.
constexpr int kOperandValue = 1;

std::vector<OptionDeclaration> withHelpAndVersion(const CommandLine& line) {
  std::vector<OptionDeclaration> all = line.options;
  all.push_back({.id = kHelpId, .name = "help", .help = "show this text"});
  all.push_back({.id = kVersionId, .name = "version", .help = "show the version"});
  return all;
}

std::vector<option> longOptionTable(const std::vector<OptionDeclaration>& all) {
  std::vector<option> table;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == nullptr) continue;
    const int takes = all[i].value == OptionValue::kNone ? no_argument : required_argument;
    table.push_back({all[i].name, takes, nullptr, kFirstLongValue + static_cast<int>(i)});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// '-': operands come back in order, whatever POSIXLY_CORRECT says; ':': a
// missing value is told apart from an unknown option.
std::string shortOptionString(const std::vector<OptionDeclaration>& all) {
  std::string letters = "-:";
  for (const OptionDeclaration& declaration : all) {
    if (declaration.letter == 0) continue;
    letters += declaration.letter;
    if (declaration.value != OptionValue::kNone) letters += ':';
  }
  return letters;
}

// "--name" of "--name=value".
std::string_view spelling(std::string_view word) { return word.substr(0, word.find('=')); }

std::string shownName(const OptionDeclaration& declaration) {
  return declaration.name != nullptr ? std::string("--") + declaration.name
                                     : std::string("-") + declaration.letter;
}

// The word that held the long option getopt_long has just returned: the one
// before its value when the value was a word of its own.
std::string_view longOptionWord(char** argv) {
  const bool separateValue = optarg != nullptr && optarg == argv[optind - 1];
  return argv[optind - (separateValue ? 2 : 1)];
}

const OptionDeclaration* byLetter(const std::vector<OptionDeclaration>& all, int letter) {
  for (const OptionDeclaration& declaration : all) {
    if (declaration.letter != 0 && declaration.letter == letter) return &declaration;
  }
  return nullptr;
}

bool isSwitchNamed(const std::vector<OptionDeclaration>& all, std::string_view name) {
  return std::any_of(all.begin(), all.end(), [&](const OptionDeclaration& declaration) {
    return declaration.name != nullptr && declaration.value == OptionValue::kNone &&
           name == std::string("--") + declaration.name;
  });
}

// The message for getopt_long's ':' (a missing value) or '?' (anything else).
std::string scanError(const std::vector<OptionDeclaration>& all, int result, char** argv) {
  // optopt holds a short option's letter; a long option is the word just read.
  if (optopt > 0 && optopt < kFirstLongValue) {
    const std::string word = std::string("-") + static_cast<char>(optopt);
    return (result == ':' ? "option needs a value: " : "unknown option: ") + word;
  }
  const std::string_view word = argv[optind - 1];
  const std::string_view name = spelling(word);
  const bool exact =
      optopt >= kFirstLongValue && name == "--" + std::string(all[optopt - kFirstLongValue].name);
  if (exact && result == ':') return "option needs a value: " + std::string(name);
  if (exact && word.find('=') != std::string_view::npos && isSwitchNamed(all, name)) {
    return "option takes no value: " + std::string(name);
  }
  return "unknown option: " + std::string(word);
}

// The declaration getopt_long has just matched, or null with *error set when
// it matched a long option by an abbreviation, which scripts must not rely on:
// a new option can make it ambiguous.
const OptionDeclaration* matchedDeclaration(const std::vector<OptionDeclaration>& all, int result,
                                            char** argv, std::string* error) {
  if (result < kFirstLongValue) return byLetter(all, result);
  const OptionDeclaration& declaration = all[result - kFirstLongValue];
  const std::string_view word = longOptionWord(argv);
  if (spelling(word) == shownName(declaration)) return &declaration;
  *error = "unknown option: " + std::string(word);
  return nullptr;
}

}  // namespace

ParseOutcome parseCommandLine(const CommandLine& line, int argc, char** argv,
                              const OptionHandler& handle, std::vector<const char*>* operands,
                              std::string* error) {
  const std::vector<OptionDeclaration> all = withHelpAndVersion(line);
  const std::vector<option> longOptions = longOptionTable(all);
  const std::string letters = shortOptionString(all);
  optind = 0;  // a full restart of getopt, so a program may parse more than once
  opterr = 0;
  for (int result;
       (result = getopt_long(argc, argv, letters.c_str(), longOptions.data(), nullptr)) != -1;) {
    if (result == kOperandValue) {
      if (operands == nullptr) {
        *error = std::string("unexpected argument: ") + optarg;
        return ParseOutcome::kUsageError;
      }
      operands->push_back(optarg);
      continue;
    }
    if (result == ':' || result == '?') {
      *error = scanError(all, result, argv);
      return ParseOutcome::kUsageError;
    }
    const OptionDeclaration* declaration = matchedDeclaration(all, result, argv, error);
    if (declaration == nullptr) return ParseOutcome::kUsageError;
    if (declaration->id == kHelpId) return ParseOutcome::kHelp;
    if (declaration->id == kVersionId) return ParseOutcome::kVersion;
    if (declaration->value == OptionValue::kPath && *optarg == '\0') {
      *error = "option needs a value: " + shownName(*declaration);
      return ParseOutcome::kUsageError;
    }
    if (!handle(declaration->id, optarg, error)) return ParseOutcome::kUsageError;
  }
  // After "--" the scan stops; what is left is operands.
  for (int i = optind; i < argc; ++i) {
    if (operands == nullptr) {
      *error = std::string("unexpected argument: ") + argv[i];
      return ParseOutcome::kUsageError;
    }
    operands->push_back(argv[i]);
  }
  return ParseOutcome::kRun;
}

namespace {

// "--socket PATH", "-v".
std::string optionHead(const OptionDeclaration& declaration) {
  std::string head;
  if (declaration.letter != 0) head = std::string("-") + declaration.letter;
  if (declaration.name != nullptr) {
    if (!head.empty()) head += ", ";
    head += std::string("--") + declaration.name;
  }
  if (declaration.value != OptionValue::kNone) head += std::string(" ") + declaration.valueWord;
  return head;
}

std::string withDefault(std::string_view help, const std::string& defaultText) {
  constexpr std::string_view kPlaceholder = "{default}";
  std::string text(help);
  for (size_t at; (at = text.find(kPlaceholder)) != std::string::npos;) {
    text.replace(at, kPlaceholder.size(), defaultText);
  }
  return text;
}

constexpr size_t kIndent = 2;
constexpr size_t kGap = 2;

size_t helpColumnOf(const CommandLine& line, const std::vector<OptionDeclaration>& all) {
  if (line.helpColumn != 0) return line.helpColumn;
  size_t widest = 0;
  for (const OptionDeclaration& declaration : all) {
    widest = std::max(widest, optionHead(declaration).size());
  }
  return kIndent + widest + kGap;
}

void appendOption(const OptionDeclaration& declaration, size_t column, std::string* text) {
  std::string head = std::string(kIndent, ' ') + optionHead(declaration);
  if (head.size() + kGap > column) {
    head += '\n';
    head.append(column, ' ');
  } else {
    head.append(column - head.size(), ' ');
  }
  const std::string help = withDefault(declaration.help, declaration.defaultText);
  size_t start = 0;
  for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    *text += head + help.substr(start, end - start) + '\n';
    head.assign(column, ' ');
  }
  *text += head + help.substr(start) + '\n';
}

}  // namespace

std::string helpText(const CommandLine& line) {
  const std::vector<OptionDeclaration> all = withHelpAndVersion(line);
  const size_t column = helpColumnOf(line, all);
  std::string text = std::string(line.synopsis) + "\n";
  for (const OptionDeclaration& declaration : all) appendOption(declaration, column, &text);
  if (*line.epilogue != '\0') text += std::string("\n") + line.epilogue;
  return text;
}

std::optional<int> reportParseOutcome(const CommandLine& line, ParseOutcome outcome,
                                      const std::string& error) {
  switch (outcome) {
    case ParseOutcome::kHelp:
      std::fputs(helpText(line).c_str(), stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::printf("%s %s\n", line.program, programVersion());
      return 0;
    case ParseOutcome::kUsageError:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", line.program,
                   error.c_str(), line.program);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  return std::nullopt;
}

}  // namespace quorvel
