// quorvel-monitor: prints the calls the service manager carries, and their
// answers, as they happen.
#include <string>

#include "monitor/monitor_options.h"
#include "monitor/monitor_session.h"
#include "program_support/standard_streams.h"

int main(int argc, char** argv) {
  quorvel::ensureStandardStreamsOpen();
  using namespace quorvel::monitor;
  MonitorOptions options;
  std::string error;
  const quorvel::ParseOutcome parsed = parseMonitorOptions(argc, argv, &options, &error);
  if (const auto status = quorvel::reportParseOutcome(monitorCommandLine(), parsed, error)) {
    return *status;
  }
  return runMonitor(options);
}
