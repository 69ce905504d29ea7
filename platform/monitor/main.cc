// quorvel-monitor: prints the calls the service manager carries, and their
// answers, as they happen.
#include <cstdio>
#include <string>

#include "monitor/monitor_options.h"
#include "monitor/monitor_session.h"
#include "program_support/program_version.h"
#include "program_support/standard_streams.h"

int main(int argc, char** argv) {
  quorvel::ensureStandardStreamsOpen();
  using namespace quorvel::monitor;
  MonitorOptions options;
  std::string error;
  switch (parseMonitorOptions(argc, argv, &options, &error)) {
    case ParseOutcome::kHelp:
      std::fputs(monitorUsage(), stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::printf("%s %s\n", kProgram, quorvel::programVersion());
      return 0;
    case ParseOutcome::kUsageError:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
                   error.c_str(), kProgram);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  return runMonitor(options);
}
