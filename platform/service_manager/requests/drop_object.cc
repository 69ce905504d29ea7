#include "service_manager/requests/request_handlers.h"
#include "wire/object_frames.h"

namespace quorvel::manager {

// Unanswered; an id the sender has no record for changes nothing.
RequestResult takeDropObject(DaemonState& state, const Request& request) {
  if (droppedBelowObjectsVersion(state, request)) return RequestResult::kPeerDropped;
  wire::DropObjectRequest drop;
  if (!wire::decodeFrame(request.frame, &drop)) return RequestResult::kMalformed;
  state.objects.drop(request.connection, drop.objectId);
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
