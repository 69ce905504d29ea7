#include "monitor/monitor_options.h"

#include <getopt.h>

#include "quorvel/utils/string16.h"
#include "wire/monitor_frames.h"
#include "wire/wire_format.h"

namespace quorvel::monitor {
namespace {

enum OptionId { kOptSocket = 256, kOptJson, kOptHelp, kOptVersion };

const option kLongOptions[] = {
    {"socket", required_argument, nullptr, kOptSocket},
    {"json", no_argument, nullptr, kOptJson},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

ParseOutcome parseMonitorOptions(int argc, char** argv, MonitorOptions* options,
                                 std::string* error) {
  optind = 0;  // a full restart of getopt, so the parser may run more than once
  opterr = 0;
  for (;;) {
    const int id = getopt_long(argc, argv, ":", kLongOptions, nullptr);
    if (id == -1) break;
    switch (id) {
      case kOptSocket:
        options->socketPath = optarg;
        break;
      case kOptJson:
        options->json = true;
        break;
      case kOptHelp:
        return ParseOutcome::kHelp;
      case kOptVersion:
        return ParseOutcome::kVersion;
      default: {
        // optopt names a short option; a long one is the word just scanned.
        const std::string word = optopt > 0 && optopt < kOptSocket
                                     ? std::string("-") + static_cast<char>(optopt)
                                     : std::string(argv[optind - 1]);
        *error = (id == ':' ? "option needs a value: " : "unknown option: ") + word;
        return ParseOutcome::kUsageError;
      }
    }
  }
  for (int i = optind; i < argc; ++i) {
    std::u16string name = String16(argv[i]).units();
    if (!wire::isValidServiceName(name)) {
      *error = std::string("'") + argv[i] + "' is not a valid service name";
      return ParseOutcome::kUsageError;
    }
    options->names.push_back(std::move(name));
  }
  // The manager refuses a monitor of more names than it allows.
  if (options->names.size() > wire::kMaxMonitorNames) {
    *error = "at most " + std::to_string(wire::kMaxMonitorNames) + " names can be watched";
    return ParseOutcome::kUsageError;
  }
  return ParseOutcome::kRun;
}

// The usage text is one literal; the build stops here if the cap it quotes changes.
static_assert(wire::kMaxMonitorNames == 64, "monitorUsage() says at most 64 names");

const char* monitorUsage() {
  return "Usage: quorvel-monitor [--socket PATH] [--json] [NAME...]\n"
         "Prints one line for each call the service manager carries and one for each\n"
         "answer, as they happen: the calls to the services named (at most 64), or\n"
         "every call.\n"
         "\n"
         "  --socket PATH  the manager's socket (default $QUORVEL_SERVICE_MANAGER,\n"
         "                 else /run/quorvel/service-manager.sock)\n"
         "  --json         one JSON object per line instead of text\n"
         "  --help         show this text\n"
         "  --version      show the version\n"
         "\n"
         "Watching needs the manager's permission (by default root's alone). Runs until\n"
         "SIGINT or SIGTERM (exit status 0). Exit status: 1 when the manager cannot be\n"
         "reached, refuses to be watched or goes away; 2 for a usage error.\n";
}

}  // namespace quorvel::monitor
