/*
 * Builds the monitor's command-line declaration and turns argv into MonitorOptions.
 * parseMonitorOptions hands the scanning to parseCommandLine, whose handler records --socket and
 * --json as they are read and collects the operands. Only after a clean scan does readNames check
 * each operand as a service name and enforce the cap on how many may be watched. The declaration
 * is built once and shared by parsing and --help.
 */
#include "monitor/monitor_options.h"

#include "program_support/manager_socket_option.h"
#include "quorvel/utils/string16.h"
#include "wire/monitor_frames.h"
#include "wire/wire_format.h"

namespace quorvel::monitor {
namespace {

enum MonitorOptionId { kSocket, kJson };

// The synopsis is one literal; the build stops here if the cap it quotes changes.
static_assert(wire::kMaxMonitorNames == 64, "the synopsis says at most 64 names");

CommandLine declareCommandLine() {
  return {
      .program = kProgram,
      .synopsis =
          "Usage: quorvel-monitor [--socket PATH] [--json] [NAME...]\n"
          "Prints one line for each call the service manager carries and one for each\n"
          "answer, as they happen: the calls to the services named (at most 64), or\n"
          "every call.\n",
      .options =
          {
              managerSocketOption(kSocket),
              {.id = kJson, .name = "json", .help = "one JSON object per line instead of text"},
          },
      .epilogue =
          "Watching needs the manager's permission (by default root's alone). Runs until\n"
          "SIGINT or SIGTERM (exit status 0). Exit status: 1 when the manager cannot be\n"
          "reached, refuses to be watched or goes away; 2 for a usage error.\n",
  };
}

// Converts each operand to UTF-16 and stops at the first invalid one, so *error names that
// operand. The count is checked only after every name is valid, so with 65 names of which one is
// bad, the name error is reported.
bool readNames(const std::vector<const char*>& operands, MonitorOptions* options,
               std::string* error) {
  for (const char* operand : operands) {
    std::u16string name = String16(operand).units();
    if (!wire::isValidServiceName(name)) {
      *error = std::string("'") + operand + "' is not a valid service name";
      return false;
    }
    options->names.push_back(std::move(name));
  }
  // Exactly 64 names pass and 65 fail. Duplicates are kept, so a repeated name counts each time.
  if (options->names.size() <= wire::kMaxMonitorNames) return true;
  *error = "at most " + std::to_string(wire::kMaxMonitorNames) + " names can be watched";
  return false;
}

}  // namespace

const CommandLine& monitorCommandLine() {
  // A function-local static, built on first use, so parsing and reportParseOutcome see the same
  // CommandLine.
  static const CommandLine line = declareCommandLine();
  return line;
}

ParseOutcome parseMonitorOptions(int argc, char** argv, MonitorOptions* options,
                                 std::string* error) {
  std::vector<const char*> operands;
  const ParseOutcome outcome = parseCommandLine(
      monitorCommandLine(), argc, argv,
      [&](int id, const char* value, std::string*) {
        // The value is stored as it stands, pointing into argv.
        if (id == kSocket) options->socketPath = value;
        if (id == kJson) options->json = true;
        return true;
      },
      &operands, error);
  // Help, version or a scan error returns before any name is checked, so a bad name after --help
  // is never reported.
  if (outcome != ParseOutcome::kRun) return outcome;
  return readNames(operands, options, error) ? ParseOutcome::kRun : ParseOutcome::kUsageError;
}

}  // namespace quorvel::monitor
