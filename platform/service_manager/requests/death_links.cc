#include "service_manager/requests/request_handlers.h"
#include "wire/object_frames.h"

namespace quorvel::manager {

// A link is answered, an unlink is not: after it, no notice follows for the
// handle but one already sent.
RequestResult answerDeathLink(DaemonState& state, const Request& request) {
  if (droppedBelowObjectsVersion(state, request)) return RequestResult::kPeerDropped;
  wire::DeathLinkRequest link;
  if (!wire::decodeFrame(request.frame, &link)) return RequestResult::kMalformed;
  if (link.unlinking) {
    state.objects.unlink(request.connection, link.handle);
    return RequestResult::kAnswered;
  }
  const StatusCode status = state.objects.link(request.connection, link.handle);
  state.sendReply(request.connection,
                  wire::encodeBoundedFrame(wire::LinkReply{status}, request.serial()));
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
