#include "service_manager/requests/request_handlers.h"
#include "wire/name_frames.h"

namespace quorvel::manager {

RequestResult answerUnregister(DaemonState& state, const Request& request) {
  wire::UnregisterRequest unregistration;
  if (!wire::decodeFrame(request.frame, &unregistration)) return RequestResult::kMalformed;
  const std::u16string& name = unregistration.name;
  // Only the connection that holds a name can give it up; anyone else learns
  // no more than a lookup would tell it.
  StatusCode status = kBadValue;
  if (wire::isValidServiceName(name)) {
    status = state.registry.removeName(name, request.connection) ? kOk : kNameNotFound;
  }
  state.sendReply(request.connection,
                  wire::encodeBoundedFrame(wire::RegisterReply{status}, request.serial()));
  if (status == kOk) state.nameUnregistered(name, request.peer, "given up", request.now);
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
