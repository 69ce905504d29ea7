#include "tool/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quorvel/ipc/text_output.h"
#include "tool/argument_cursor.h"
#include "tool/call_command.h"
#include "tool/command_outcome.h"
#include "tool/registry_queries.h"
#include "tool/usage_text.h"

namespace tolvane {
namespace {

// Scans the options; any of them (-h, -?, or one getopt does not know, which
// getopt itself reports) asks for the usage text. Leaves optind on the first
// word that is not an option.
void scanOptions(int argc, char** argv, CommandOutcome& outcome) {
  // 0 makes glibc's getopt start from scratch, so a second run in the same
  // process (as in tests) scans its own command line cleanly.
  optind = 0;
  // The leading '+' stops glibc from moving options found after the command
  // word to the front: options count only before the command word, and later
  // words such as "-1" after "i32" reach the command untouched.
  while (getopt(argc, argv, "+h?") != -1) outcome.showUsage = true;
}

void dispatchCommand(quorvel::ServiceManager& manager, ArgumentCursor& args,
                     CommandOutcome& outcome) {
  const char* command = args.word();
  if (std::strcmp(command, "check") == 0) {
    runCheckCommand(manager, args, outcome);
  } else if (std::strcmp(command, "list") == 0) {
    runListCommand(manager, outcome);
  } else if (std::strcmp(command, "call") == 0) {
    runCallCommand(manager, args, outcome);
  } else {
    reportUsageError(outcome, {"tolvane: Unknown command ", command});
  }
}

void runCommandLine(quorvel::ServiceManager& manager, int argc, char** argv,
                    CommandOutcome& outcome) {
  scanOptions(argc, argv, outcome);
  ArgumentCursor args(argc, argv, &optind);
  // Without a command word there is nothing to run but the usage text.
  if (args.atEnd()) outcome.showUsage = true;
  if (!outcome.showUsage) dispatchCommand(manager, args, outcome);
  if (outcome.showUsage) writeUsageText(quorvel::standardOutput());
}

// Tells the user when standard output lost bytes (a full disk, a closed
// descriptor): a run whose results did not arrive did not succeed, so a 0
// becomes 10; any other status already says what went wrong and stays. A
// reader that closed its pipe (EPIPE, seen only when SIGPIPE is ignored; by
// default the signal ends the process first) wanted no more: no message.
void reportOutputLoss(CommandOutcome& outcome) {
  const int error = quorvel::standardOutput().writeError();
  if (error == 0 || error == EPIPE) return;
  quorvel::standardError() << "tolvane: write error: " << std::strerror(error) << "\n";
  if (outcome.exitStatus == kExitSuccess) outcome.exitStatus = kExitCommandFailed;
}

}  // namespace

int runTool(int argc, char** argv, const ServiceManagerSource& obtainManager) {
  quorvel::sp<quorvel::ServiceManager> manager = obtainManager();
  // The C library's stdout buffer is apart from the tool's text streams;
  // emptying it here keeps anything written through it ahead of our output.
  std::fflush(stdout);
  CommandOutcome outcome;
  if (manager == nullptr) {
    // The command line is not looked at: even -h ends here.
    reportFailure(outcome, {"tolvane: Unable to get default service manager!"});
    outcome.exitStatus = kExitNoServiceManager;
  } else {
    runCommandLine(*manager, argc, argv, outcome);
  }
  manager.clear();
  quorvel::standardOutput().flush();
  reportOutputLoss(outcome);
  quorvel::standardError().flush();
  return outcome.exitStatus;
}

}  // namespace tolvane
