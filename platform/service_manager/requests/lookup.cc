/*
 * Answers a lookup with the handle registered under a name, or 0 when none is, which still counts
 * as kOk. An invalid name gets kBadValue and handle 0 without reaching the registry. A nonzero
 * handle marks the peer as holding handles.
 */
#include "service_manager/requests/request_handlers.h"
#include "wire/name_frames.h"

namespace quorvel::manager {

RequestResult answerLookup(DaemonState& state, const Request& request) {
  wire::LookupRequest lookup;
  if (!wire::decodeFrame(request.frame, &lookup)) return RequestResult::kMalformed;
  const bool valid = wire::isValidServiceName(lookup.name);
  const uint64_t handle = valid ? state.registry.lookup(lookup.name) : 0;
  if (handle != 0) request.peer.heldHandles = true;
  state.sendReply(request.connection,
                  wire::encodeBoundedFrame(wire::LookupReply{valid ? kOk : kBadValue, handle},
                                           request.serial()));
  if (state.log.verbose()) {
    state.log.debug(
        "lookup from pid " + std::to_string(request.peer.identity.pid) + ": " +
        quoteName(lookup.name) +
        (valid ? " -> handle " + std::to_string(handle) : std::string(" -> bad value")));
  }
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
