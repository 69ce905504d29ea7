// The whole life of one tolvane run: obtain the service manager, scan the
// options, run at most one command, print the usage text when asked, and
// return the exit status. The driver holds the manager reference from the
// first step to the last. Single-threaded; uses the system library's getopt
// state (optind), so runs must not overlap.
#pragma once

#include <functional>

#include "quorvel/client/service_manager.h"
#include "quorvel/utils/strong_pointer.h"

namespace tolvane {

// Where the driver gets its service manager: main hands in the process's
// default one, tests a fake. Called exactly once per run; may return null.
using ServiceManagerSource = std::function<quorvel::sp<quorvel::ServiceManager>()>;

// Runs the tool on the command line argc/argv and returns the exit status:
// 0, 10 (a command failed, the command line was wrong, or standard output
// could not take the output) or 20 (no service manager). argv[0] is never
// read by the tool itself. Both text streams are flushed before it returns.
// Words after "intent" are split in place.
int runTool(int argc, char** argv, const ServiceManagerSource& obtainManager);

}  // namespace tolvane
