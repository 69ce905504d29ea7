// "call SERVICE CODE [words...]": sends one transaction built from the
// command line to a named service and prints the reply. The command owns the
// reference, the token and both parcels until it returns. Single-threaded.
#pragma once

#include "quorvel/client/service_manager.h"
#include "tool/argument_cursor.h"
#include "tool/command_outcome.h"

namespace tolvane {

// The cursor is on "call". Every argument word is read into the request
// before anything is sent: after a command-line error nothing is sent, since
// the service must never act on a request the user did not finish. A found
// service still receives the interface query. A transaction that fails is
// reported after its "Result: " line and ends the run with status 10.
void runCallCommand(quorvel::ServiceManager& manager, ArgumentCursor& args,
                    CommandOutcome& outcome);

}  // namespace tolvane
