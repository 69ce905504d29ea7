/*
 * Hands a service's reply to the call table, keyed by the replying connection and the frame's
 * serial. The service gets no answer.
 */
#include "service_manager/requests/request_handlers.h"
#include "wire/call_frames.h"

namespace quorvel::manager {

RequestResult passReply(DaemonState& state, const Request& request) {
  wire::TransactionReply reply;
  if (!wire::decodeFrame(request.frame, &reply)) return RequestResult::kMalformed;
  // The payload and descriptors go by pointer so the call table can take them.
  state.calls.reply(request.connection, request.serial(), reply.status, reply.parcel.data,
                    reply.parcel.size, &request.frame.payload, &request.frame.descriptors);
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
