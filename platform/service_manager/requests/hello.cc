/*
 * Answers a peer's greeting by decoding the protocol version it asks for and replying with a
 * status, the call timeout, the per-connection call cap and the feature bits below. An
 * out-of-range version still gets that reply and is then dropped. An accepted one is recorded with
 * the call table, the peer itself, the object table and admission, in that order.
 */
#include "service_manager/requests/request_handlers.h"
#include "wire/greeting_frames.h"

namespace quorvel::manager {
namespace {

// What this manager understands beyond the first protocol's frames.
constexpr uint32_t kFeatures = wire::kFeatureListHandles | wire::kFeatureRetryableInvoke |
                               wire::kFeatureReplaceName | wire::kFeatureMonitor |
                               wire::kFeatureUnregister | wire::kFeatureObjects |
                               wire::kFeatureDescriptors;

}  // namespace

RequestResult answerHello(DaemonState& state, const Request& request) {
  wire::HelloRequest hello;
  if (!wire::decodeFrame(request.frame, &hello)) return RequestResult::kMalformed;
  const uint32_t version = hello.version;
  // Both bounds are inclusive: the legacy version and the current one are accepted, while 99 (as
  // the test sends) gives kBadValue.
  const StatusCode status =
      version >= wire::kLegacyProtocolVersion && version <= wire::kProtocolVersion ? kOk
                                                                                   : kBadValue;
  // Clients that predate the last two fields read only the first two.
  state.sendReply(request.connection,
                  wire::encodeBoundedFrame(wire::HelloReply{status, state.callTimeoutMs,
                                                            state.maxCallsPerConnection, kFeatures},
                                           request.serial()));
  // The reply is already queued here, so a rejected peer reads its kBadValue before the goodbye
  // the drop sends.
  if (status != kOk) {
    state.peers.drop(request.connection, request.peer, status,
                     "hello with protocol version " + std::to_string(version));
    return RequestResult::kPeerDropped;
  }
  // Only an accepted version reaches this bookkeeping, so no table ever holds a version outside
  // the accepted range.
  state.calls.notePeerVersion(request.connection, version);
  request.peer.version = version;
  state.objects.connectionGreeted(request.connection, request.peer.identity.uid, version);
  state.admission.greeted(request.connection, request.peer);
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
