/*
 * Takes a kRelease. A peer below kObjectsVersion is dropped for sending an object frame. Otherwise
 * the decoded handle and count go to the object table, and no reply is sent.
 */
#include <string>

#include "service_manager/requests/request_handlers.h"
#include "wire/object_frames.h"

namespace quorvel::manager {

bool droppedBelowObjectsVersion(DaemonState& state, const Request& request) {
  if (request.peer.version >= wire::kObjectsVersion) return false;
  // The drop reason names the frame kind's number and the peer's hello version.
  state.peers.drop(request.connection, request.peer, kMalformedMessage,
                   "sent frame kind " +
                       std::to_string(static_cast<unsigned>(request.frame.header.kind)) +
                       " after a hello of version " + std::to_string(request.peer.version));
  // Returning true makes the caller return kPeerDropped instead of decoding further.
  return true;
}

// Unanswered: a handle it does not hold, or more than it holds, is simply clamped.
RequestResult takeRelease(DaemonState& state, const Request& request) {
  if (droppedBelowObjectsVersion(state, request)) return RequestResult::kPeerDropped;
  wire::ReleaseRequest release;
  if (!wire::decodeFrame(request.frame, &release)) return RequestResult::kMalformed;
  state.objects.release(request.connection, release.handle, release.count);
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
