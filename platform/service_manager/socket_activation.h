// Socket activation: systemd (or systemd-socket-activate) creates the
// listening socket and passes it on, by the protocol of sd_listen_fds(3):
// $LISTEN_PID names the process meant, $LISTEN_FDS how many descriptors
// follow from 3 on. Implemented here rather than linked from libsystemd (it
// is a few lines; see systemd_notify.h). Functions only; call from main
// before anything else opens descriptors or forks.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace quorvel::manager {

enum class Activation { kNone, kPassed, kBad };

// kPassed with *socket holding the one descriptor passed to this process;
// kNone when nothing was passed (or it was meant for another process);
// kBad with *error holding one line when the variables are malformed or name
// more than one descriptor. Removes the variables from the environment
// either way, so nothing started later takes them for its own.
Activation takePassedSocket(UniqueFd* socket, std::string* error);

}  // namespace quorvel::manager
