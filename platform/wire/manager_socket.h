// Opening a channel to the service manager: connect to its Unix-domain socket
// and exchange the greeting frames. Shared by the client library and the
// service library. Functions only; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "wire/frame_channel.h"
#include "wire/unique_fd.h"
#include "quorvel/utils/status.h"

namespace quorvel {

// How long a manager has to answer the greeting before it is taken for
// something else listening on the path.
inline constexpr std::chrono::milliseconds kGreetingTimeout{2000};

// Connects a close-on-exec stream socket to path. kBadValue when path does not
// fit a socket address, kDeadObject when nothing accepts there (missing,
// refused, permission denied).
[[nodiscard]] StatusCode connectUnixSocket(const char* path, UniqueFd* socket);

struct ManagerGreeting {
  uint32_t callTimeoutMs = 0;  // how long the manager waits for a service's reply
  // Calls one connection may have in flight; 0 when the manager did not say.
  uint32_t maxCallsInFlight = 0;
  uint32_t features = 0;  // wire::kFeature... bits; 0 from a manager that predates them
};

// Connects to the manager at path and greets it with the frame serial given.
// On kOk *channel is ready for requests. kDeadObject when nothing answers or
// the peer does not speak the protocol in time; the manager's own status when
// it refuses the greeting or says goodbye.
[[nodiscard]] StatusCode openManagerChannel(const char* path, uint32_t serial,
                                            std::unique_ptr<FrameChannel>* channel,
                                            ManagerGreeting* greeting);

}  // namespace quorvel
