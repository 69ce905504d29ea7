// The routes from a frame's kind to the handler that answers it. A kind
// without a route is one only the daemon sends; a peer sending it is
// dropped. Constant; thread-safe.
#pragma once

#include "service_manager/requests/request_handlers.h"
#include "wire/wire_format.h"

namespace quorvel::manager {

struct RequestRoute {
  wire::FrameKind kind;
  RequestHandler handler;
  // What the request is called in "malformed <what>" when it is.
  const char* what;
  // May come before the hello, and from a monitor; every other request
  // then ends the connection.
  bool anytime;
};

// Null when no peer may send the kind.
const RequestRoute* routeFor(wire::FrameKind kind);

}  // namespace quorvel::manager
