/*
 * Writes and reads the payload of each call frame with FrameWriter and PayloadReader, using
 * fixed-width fields first. The parcel has no length prefix: it is everything after the fixed
 * fields, so readers check only that those fields are complete.
 */
#include "wire/call_frames.h"

namespace quorvel::wire {
namespace {

// Spans every unread byte, which is how the trailing parcel is taken without a length field.
ByteView restOf(const PayloadReader& reader) { return {reader.rest(), reader.remaining()}; }

}  // namespace

void InvokeRequest::write(FrameWriter& writer) const {
  writer.u64(handle).u32(code).u32(flags).bytes(parcel.data, parcel.size);
}

bool InvokeRequest::read(FrameKind kind, PayloadReader& reader) {
  // kInvoke and kInvokeRetryable share one payload layout, so the frame kind is the only thing
  // that sets this flag.
  retryable = kind == FrameKind::kInvokeRetryable;
  if (!reader.u64(&handle) || !reader.u32(&code) || !reader.u32(&flags)) return false;
  parcel = restOf(reader);
  return true;
}

void InvokeReply::write(FrameWriter& writer) const {
  writer.i32(status).bytes(parcel.data, parcel.size);
}

bool InvokeReply::read(FrameKind, PayloadReader& reader) {
  if (!reader.i32(&status)) return false;
  parcel = restOf(reader);
  return true;
}

void InvokeRefused::write(FrameWriter& writer) const { writer.i32(status); }

bool InvokeRefused::read(FrameKind, PayloadReader& reader) {
  // This frame has no parcel after its status, so any trailing byte makes it malformed.
  return reader.i32(&status) && reader.atEnd();
}

void TransactionReply::write(FrameWriter& writer) const {
  writer.i32(status).bytes(parcel.data, parcel.size);
}

bool TransactionReply::read(FrameKind, PayloadReader& reader) {
  if (!reader.i32(&status)) return false;
  parcel = restOf(reader);
  return true;
}

}  // namespace quorvel::wire
