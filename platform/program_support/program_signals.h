// What the daemon and the service programs do on the signals an
// administrator or a supervisor commonly sends, in one place so that the
// three programs agree: SIGTERM, SIGINT and SIGQUIT stop cleanly (socket and
// pid file removed); SIGHUP reopens the log file; SIGUSR1 and SIGUSR2 are
// logged and otherwise ignored; SIGPIPE is ignored (a reader that went away
// costs a failed write, not the program). Pure functions; thread-safe.
#pragma once

#include <signal.h>

namespace quorvel {

enum class SignalAction { kStop, kReopenLog, kIgnore };

// Every signal above but SIGPIPE, which is simply set to SIG_IGN.
inline constexpr int kHandledSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2};

SignalAction signalAction(int signalNumber);

// "SIGTERM" and the like for the handled signals; "a signal" otherwise.
const char* signalName(int signalNumber);

}  // namespace quorvel
