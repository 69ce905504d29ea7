#include "service_manager/requests/request_handlers.h"

namespace quorvel::manager {

// Whatever its status says, a peer saying goodbye is simply let go.
RequestResult takeGoodbye(DaemonState& state, const Request& request) {
  state.peers.drop(request.connection, request.peer, kOk, "said goodbye");
  return RequestResult::kPeerDropped;
}

}  // namespace quorvel::manager
