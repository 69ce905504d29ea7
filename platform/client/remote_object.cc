/*
 * Sends an invoke for this object's handle through the manager connection and decodes the reply
 * frame. The frame's payload is an i32 status followed by an encoded parcel.
 */
#include "client/remote_object.h"

namespace quorvel {

// With no reply parcel, the bytes are still decoded into a scratch parcel so that malformed ones
// are reported. A decode failure takes precedence; otherwise the service's own status is returned,
// which may not be kOk.
StatusCode readInvokeReply(const Frame& frame, Parcel* reply) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kOk;
  if (!reader.i32(&status)) return kMalformedMessage;
  Parcel scratch;
  Parcel* target = reply != nullptr ? reply : &scratch;
  const StatusCode decoded = target->decode(reader.rest(), reader.remaining());
  return decoded != kOk ? decoded : status;
}

StatusCode RemoteObject::invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                uint32_t flags) {
  if (reply != nullptr) *reply = Parcel();
  // An oversized request is refused before any frame is sent.
  if (request.encodedSize() > kMaxParcelBytes) return kMessageTooLarge;
  Frame frame;
  const StatusCode sent = connection_->request(
      wire::FrameKind::kInvoke, wire::FrameKind::kInvokeReply,
      [&](wire::FrameWriter& writer) { writer.u64(handle_).u32(code).u32(flags).parcel(request); },
      &frame);
  // A send or wait failure is returned as is, and the reply is left empty.
  if (sent != kOk) return sent;
  return readInvokeReply(frame, reply);
}

}  // namespace quorvel
