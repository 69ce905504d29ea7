// Starting a program in the background so that its launcher returns only once
// the program is ready: a script or a test then waits on a real signal (the
// launcher's exit) instead of sleeping. Also the pid file, and telling
// systemd about readiness. Used by the daemon and the services. Call from a
// single-threaded process, before any other thread starts.
#pragma once

#include <string>

#include "quorvel/utils/status.h"

namespace quorvel {

// path made absolute against the current directory (empty stays empty), for
// every path the program uses after startInBackground() has moved to "/".
std::string absolutePath(const std::string& path);

// With detach true: forks. The parent waits until the child calls
// announceReady() and then exits with status 0; if the child exits first, the
// parent exits with status 1 (the child has said why on standard error, which
// both share until then). The child starts a new session, moves to "/",
// reads standard input from /dev/null and returns. With detach false:
// returns at once.
void startInBackground(bool detach);

// Records the process id in pidFile (the number and a newline, replaced
// atomically). kBadValue with errno set when it cannot be written.
[[nodiscard]] StatusCode writePidFile(const std::string& pidFile);

// The program serves: tells systemd (READY=1, when NOTIFY_SOCKET is set) and
// releases the waiting launcher, if any. Call after ProgramLog::endStartup(),
// so the launcher's output is no longer held open when it exits.
void announceReady();

// The program is on its way out: tells systemd (STOPPING=1).
void announceStopping();

// Removes the pid file that writePidFile() wrote, if it still holds this
// process's id (a later instance may have taken it over). Async-signal-safe.
void withdrawPidFile();

}  // namespace quorvel
