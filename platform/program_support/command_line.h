// The command line of a quorvel program: it declares each option once (name,
// letter, what value it takes, its default, its help lines) and this reads
// argv by those declarations and writes --help from them. getopt_long does
// the scanning, so a parse uses its process-wide state: single-threaded.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What follows an option on the command line.
enum class OptionValue {
  kNone,  // a switch: "--daemon"; "--daemon=yes" is refused
  kText,  // any word, the empty one included
  kPath,  // a file's name: never empty
};

struct OptionDeclaration {
  // Handed back to the program, in its own numbering.
  int id = 0;
  // The long name without "--"; null for a letter alone.
  const char* name = nullptr;
  // The short form, 'v' for "-v"; 0 for none.
  char letter = 0;
  OptionValue value = OptionValue::kNone;
  // What --help shows after the option: "PATH", "N".
  const char* valueWord = "";
  // Its help lines, '\n' between them; "{default}" stands for defaultText.
  const char* help = "";
  std::string defaultText = {};
};

struct CommandLine {
  // As the program names itself: "quorvel-monitor".
  const char* program = "";
  // What --help says before the options: the usage lines and what the
  // program does, ending in a newline.
  const char* synopsis = "";
  // --help and --version are added after these.
  std::vector<OptionDeclaration> options = {};
  // What --help says after the options; "" for nothing.
  const char* epilogue = "";
  // Where help lines start; 0: just past the widest option. An option wider
  // than that has its help on the next line.
  size_t helpColumn = 0;
};

enum class ParseOutcome { kRun, kHelp, kVersion, kUsageError };

// Called for each option as it is read, in order, with its value (null for a
// switch). False, with *error set to one line, refuses the value.
using OptionHandler = std::function<bool(int id, const char* value, std::string* error)>;

// Reads argv[1..argc) by the declarations: options spelt out in full, each
// "--name value" or "--name=value", operands anywhere and after "--". Stops at
// the first --help, --version or error. operands null: the program takes none,
// and one is an error. On kUsageError *error holds the one-line reason.
ParseOutcome parseCommandLine(const CommandLine& line, int argc, char** argv,
                              const OptionHandler& handle, std::vector<const char*>* operands,
                              std::string* error);

// The --help text, ending in a newline.
std::string helpText(const CommandLine& line);

// Prints what the outcome asks for (the help text, the version, or the error
// with a pointer to --help) and returns the exit status (0, 0, 2); nothing for
// kRun.
std::optional<int> reportParseOutcome(const CommandLine& line, ParseOutcome outcome,
                                      const std::string& error);

}  // namespace quorvel
