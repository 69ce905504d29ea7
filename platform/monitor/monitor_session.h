// One run of quorvel-monitor: connect to the manager, ask to watch, print a
// line per event until a stop signal or the manager's end. Errors are told on
// standard error as one line each. Single-threaded.
#pragma once

#include "monitor/monitor_options.h"

namespace quorvel::monitor {

// Returns the exit status: 0 when SIGINT or SIGTERM ended the watch, 1 when
// the manager could not be reached, refused the watch or went away, or
// standard output failed. Blocks SIGINT and SIGTERM to read them in turn
// with the events.
int runMonitor(const MonitorOptions& options);

}  // namespace quorvel::monitor
