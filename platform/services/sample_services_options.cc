#include "services/sample_services_options.h"

#include <getopt.h>

namespace quorvel::services {
namespace {

const std::vector<option>& longOptions() {
  static const std::vector<option> table = withLaunchOptions({});
  return table;
}

}  // namespace

ParseOutcome parseSampleServicesOptions(int argc, char** argv, LaunchOptions* options,
                                        std::string* error) {
  optind = 0;  // a full restart of getopt, so the parser may run more than once
  opterr = 0;
  for (int id; (id = getopt_long(argc, argv, ":", longOptions().data(), nullptr)) != -1;) {
    if (id == kOptHelp) return ParseOutcome::kHelp;
    if (id == kOptVersion) return ParseOutcome::kVersion;
    if (applyLaunchOption(id, optarg, options)) continue;
    *error = badOptionMessage(id, argv);
    return ParseOutcome::kUsageError;
  }
  if (optind == argc) return ParseOutcome::kRun;
  *error = std::string("unexpected argument: ") + argv[optind];
  return ParseOutcome::kUsageError;
}

const char* sampleServicesUsage() {
  return "Usage: quorvel-sample-services [--socket PATH] [--daemon] [--pid-file PATH]\n"
         "                               [--log-file PATH] [--exit-with-manager]\n"
         "Registers the sample services 'echo' and 'settings' and serves them until\n"
         "SIGTERM, SIGINT or SIGQUIT (exit status 0). When the manager goes away they\n"
         "wait for it to come back and register both names again. A name another\n"
         "service takes over is logged and given up; with none left they exit (status 1).\n"
         "SIGHUP reopens the log file; SIGUSR1 and SIGUSR2 are logged and ignored.\n"
         "\n"
         "  --socket PATH    the manager's socket (default $QUORVEL_SERVICE_MANAGER,\n"
         "                   else /run/quorvel/service-manager.sock)\n"
         "  --daemon         run in the background; return once both names are registered\n"
         "  --pid-file PATH  write the process id to PATH once both names are registered\n"
         "                   (removed on a clean stop)\n"
         "  --log-file PATH  log to PATH, each line timestamped (default: standard error;\n"
         "                   with --daemon, the system log)\n"
         "  --exit-with-manager\n"
         "                   exit (status 1) when the manager goes away instead of waiting\n"
         "  --help           show this text\n"
         "  --version        show the version\n";
}

}  // namespace quorvel::services
