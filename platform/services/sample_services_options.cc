/*
 * Declares the sample services' command line (program name, help text and the shared launch
 * options) and parses argv against it. The declaration is built once, on the first call to
 * sampleServicesCommandLine, and the parser uses that same object, so --help and parsing cannot
 * disagree about the options. Each option the parser recognises is handed by its id to
 * applyLaunchOption, which fills the caller's LaunchOptions.
 */
#include "services/sample_services_options.h"

namespace quorvel::services {
namespace {

CommandLine declareCommandLine() {
  return {
      .program = "quorvel-sample-services",
      .synopsis =
          "Usage: quorvel-sample-services [--socket PATH] [--daemon] [--pid-file PATH]\n"
          "                               [--log-file PATH] [--exit-with-manager]\n"
          "Registers the sample services 'echo' and 'settings' and serves them until\n"
          "SIGTERM, SIGINT or SIGQUIT (exit status 0). When the manager goes away they\n"
          "wait for it to come back and register both names again. A name another\n"
          "service takes over is logged and given up; with none left they exit (status 1).\n"
          "SIGHUP reopens the log file; SIGUSR1 and SIGUSR2 are logged and ignored.\n",
      .options = launchOptionDeclarations({
          .daemon = "run in the background; return once both names are registered",
          .pidFile = "write the process id to PATH once both names are registered\n"
                     "(removed on a clean stop)",
          .logFile = "log to PATH, each line timestamped (default: standard error;\n"
                     "with --daemon, the system log)",
          .exitWithManager = "exit (status 1) when the manager goes away instead of waiting",
      }),
      // Narrower than --exit-with-manager, which has its help on a line of its own.
      .helpColumn = 19,
  };
}

}  // namespace

const CommandLine& sampleServicesCommandLine() {
  // A function-local static is built on the first call and lives for the whole program, so the
  // reference handed out stays valid.
  static const CommandLine line = declareCommandLine();
  return line;
}

ParseOutcome parseSampleServicesOptions(int argc, char** argv, LaunchOptions* options,
                                        std::string* error) {
  return parseCommandLine(
      sampleServicesCommandLine(), argc, argv,
      [&](int id, const char* value, std::string*) {
        // The callback's error string is ignored; applyLaunchOption's result goes back to
        // parseCommandLine as it is.
        return applyLaunchOption(id, value, options);
      },
      nullptr, error);
}

}  // namespace quorvel::services
