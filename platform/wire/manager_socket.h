// Opening a channel to the service manager: connect to its Unix-domain socket
// and exchange the greeting frames. Shared by the client library and the
// service library. Functions only; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/unique_fd.h"
#include "quorvel/utils/status.h"
#include "wire/frame_channel.h"

namespace quorvel {

// How long a manager has, from the start of connect() to its answer to the
// greeting, before it is taken for something stuck or something else
// listening on the path.
inline constexpr std::chrono::milliseconds kGreetingTimeout{2000};

// Connects a close-on-exec stream socket to path, waiting until deadline at
// most while the listener's queue of pending connections is full (a stopped
// manager). kBadValue when path does not fit a socket address, kTimedOut when
// the queue stayed full until the deadline, kDeadObject when nothing accepts
// there (missing, refused, permission denied).
[[nodiscard]] StatusCode connectUnixSocket(const char* path, Deadline deadline, UniqueFd* socket);

// Lets the socket hold a large frame's worth of bytes on their way to its
// peer (up to the system's cap), so one write sends it. Best effort.
void growSendBuffer(int socket);

struct ManagerGreeting {
  uint32_t callTimeoutMs = 0;  // how long the manager waits for a service's reply
  // Calls one connection may have in flight; 0 when the manager did not say.
  uint32_t maxCallsInFlight = 0;
  uint32_t features = 0;  // wire::kFeature... bits; 0 from a manager that predates them
};

// Connects to the manager at path and greets it, as a peer of the protocol
// version given, with the frame serial given, all within kGreetingTimeout. On kOk *channel is ready
// for requests. kDeadObject when nothing answers there or the peer does not speak the protocol,
// kTimedOut when it does not accept or answer in time, the manager's own status when it refuses the
// greeting or says goodbye. wakeFd, when not -1, ends the wait for the answer early (kDeadObject)
// once readable.
[[nodiscard]] StatusCode openManagerChannel(const char* path, uint32_t serial,
                                            std::unique_ptr<FrameChannel>* channel,
                                            ManagerGreeting* greeting, int wakeFd = -1,
                                            uint32_t version = wire::kClientProtocolVersion);

}  // namespace quorvel
