// Why a program could not reach the manager, in words an
// administrator can act on: the path is looked at again (stat, then a
// connect of its own) to tell a missing socket from a refused connection, a
// permission problem or something that is not a manager. Functions only;
// thread-safe.
#pragma once

#include <string>

#include "quorvel/utils/status.h"

namespace quorvel {

// The log line (without program and level) for a failed connect to the
// manager at path that ended with status: "cannot reach the service manager:
// no socket at PATH", or "cannot reach the service manager at PATH: REASON"
// with REASON one of permission denied, connection refused, not a socket,
// not a service manager (...), or the manager's own status (limit reached).
std::string unreachableManagerText(const std::string& path, StatusCode status);

}  // namespace quorvel
