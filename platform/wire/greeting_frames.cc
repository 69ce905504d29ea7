/*
 * Encodes and decodes the three greeting frames over FrameWriter and PayloadReader; each read
 * refuses trailing bytes except HelloReply's, which takes two or four fields and leaves anything
 * after the fourth unread.
 */
#include "wire/greeting_frames.h"

namespace quorvel::wire {

void HelloRequest::write(FrameWriter& writer) const { writer.u32(version); }

bool HelloRequest::read(FrameKind, PayloadReader& reader) {
  return reader.u32(&version) && reader.atEnd();
}

void HelloReply::write(FrameWriter& writer) const {
  writer.i32(status).u32(callTimeoutMs).u32(maxCallsPerConnection).u32(features);
}

bool HelloReply::read(FrameKind, PayloadReader& reader) {
  if (!reader.i32(&status) || !reader.u32(&callTimeoutMs)) return false;
  // Zeroed before the early return so a two-field reply never keeps values from an earlier read
  // into the same object.
  maxCallsPerConnection = 0;
  features = 0;
  if (reader.atEnd()) return true;
  return reader.u32(&maxCallsPerConnection) && reader.u32(&features);
}

void Goodbye::write(FrameWriter& writer) const { writer.i32(status); }

bool Goodbye::read(FrameKind, PayloadReader& reader) {
  return reader.i32(&status) && reader.atEnd();
}

}  // namespace quorvel::wire
