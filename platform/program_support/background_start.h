// Starting a program in the background so that its launcher returns only once
// the program is ready: a script or a test then waits on a real signal (the
// launcher's exit) instead of sleeping. Used by the daemon and the services.
// Call from a single-threaded process, before any other thread starts.
#pragma once

#include "quorvel/utils/status.h"

namespace quorvel {

// With detach true: forks. The parent waits until the child calls
// announceReady() and then exits with status 0; if the child exits first, the
// parent exits with status 1 (the child has said why on standard error, which
// both share). The child starts a new session, moves to "/", reads standard
// input from /dev/null and returns. With detach false: returns at once.
void startInBackground(bool detach);

// Records the process id in pidFile (when not null: the number and a newline,
// replaced atomically) and releases the waiting parent, if any. Returns
// kBadValue when the pid file cannot be written (the parent is not released).
[[nodiscard]] StatusCode announceReady(const char* pidFile);

}  // namespace quorvel
