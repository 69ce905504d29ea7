#include <string>
#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "service_manager/parcel_translation.h"
#include "service_manager/requests/request_handlers.h"
#include "wire/call_frames.h"

namespace quorvel::manager {
namespace {

// Answers kPermissionDenied to a call the access policy refused, and logs it
// (rate-limited: a peer can repeat a refused call at will).
void refuseCall(DaemonState& state, const Request& request, const HandleNaming& names,
                uint32_t code) {
  // The same answer for a retryable call: a denial does not lift by waiting.
  state.sendReply(
      request.connection,
      wire::encodeBoundedFrame(wire::InvokeReply{kPermissionDenied, {}}, request.serial()));
  std::string target =
      names.count == 0 ? std::string("an object") : quoteName(std::u16string(names.first));
  if (names.count > 1) target += " (or " + std::to_string(names.count - 1) + " other names)";
  state.throttle.line(ThrottledEvent::kPolicyDeniedCall, request.now,
                      "access policy denied call " + target + " code " + std::to_string(code) +
                          " to " + PeerTable::describe(request.peer));
}

}  // namespace

RequestResult forwardInvoke(DaemonState& state, const Request& request) {
  wire::InvokeRequest invoke;
  if (!wire::decodeFrame(request.frame, &invoke)) return RequestResult::kMalformed;
  const InvokeRequest call{invoke.handle,
                           invoke.code,
                           invoke.flags,
                           invoke.parcel.data,
                           invoke.parcel.size,
                           &request.frame.payload,
                           &request.frame.descriptors};
  const PeerIdentity& caller = request.peer.identity;
  // An interface query without a request (what `tolvane list` and `call`
  // send) only reads the token a listing shows, so anyone may make it; one
  // carrying a parcel hands the caller's bytes to the service's own code,
  // so it is checked like any call.
  const bool bareInterfaceQuery = call.code == kQueryInterfaceCode && call.parcelSize == 0;
  if (!state.policy.isOpen() && !bareInterfaceQuery) {
    // An unknown handle is left to the forwarder, which answers it kDeadObject.
    const NameClassCounts* classes = state.registry.classesOfHandle(call.handle);
    if (classes != nullptr && !state.policy.allowsCallToClasses(caller, *classes, call.code)) {
      // Read all the same: the caller's writes of its own objects are counted.
      const ParcelTranslation objects(state.objects, request.connection, call.parcel,
                                      call.parcelSize);
      if (state.monitors.any()) {
        const std::vector<uint8_t> neutral = objects.neutralCopy(call.parcel, call.parcelSize);
        state.monitors.copyRefusedCall(caller, call.handle, call.code, call.flags, neutral.data(),
                                       neutral.size(), kPermissionDenied);
      }
      refuseCall(state, request, *state.registry.namingOfHandle(call.handle), call.code);
      return RequestResult::kAnswered;
    }
  }
  state.calls.invoke(request.connection, caller, request.serial(), call, request.now,
                     invoke.retryable ? RefusalStyle::kRetryable : RefusalStyle::kFinal);
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
