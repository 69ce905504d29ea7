/*
 * Encodes and decodes the object frames' payloads as fixed fields in order, with handles and ids
 * as 8 bytes and counts and statuses as 4. Each read ends with atEnd, so a payload with bytes to
 * spare is refused. Of these reads, DeathLinkRequest alone takes a flag from the kind, and every
 * other read ignores it.
 */
#include "wire/object_frames.h"

namespace quorvel::wire {

void ReleaseRequest::write(FrameWriter& writer) const { writer.u64(handle).u32(count); }

bool ReleaseRequest::read(FrameKind, PayloadReader& reader) {
  return reader.u64(&handle) && reader.u32(&count) && reader.atEnd();
}

void DeathLinkRequest::write(FrameWriter& writer) const { writer.u64(handle); }

bool DeathLinkRequest::read(FrameKind kind, PayloadReader& reader) {
  // The flag is set before the payload is read, so it follows the kind even when the read then
  // fails.
  unlinking = kind == FrameKind::kDeathUnlink;
  return reader.u64(&handle) && reader.atEnd();
}

void LinkReply::write(FrameWriter& writer) const { writer.i32(status); }

bool LinkReply::read(FrameKind, PayloadReader& reader) {
  return reader.i32(&status) && reader.atEnd();
}

void DropObjectRequest::write(FrameWriter& writer) const { writer.u64(objectId); }

bool DropObjectRequest::read(FrameKind, PayloadReader& reader) {
  return reader.u64(&objectId) && reader.atEnd();
}

void ObjectUnreferenced::write(FrameWriter& writer) const { writer.u64(objectId).u32(writesSeen); }

bool ObjectUnreferenced::read(FrameKind, PayloadReader& reader) {
  return reader.u64(&objectId) && reader.u32(&writesSeen) && reader.atEnd();
}

void DeathNotice::write(FrameWriter& writer) const { writer.u64(handle).i32(reason); }

bool DeathNotice::read(FrameKind, PayloadReader& reader) {
  return reader.u64(&handle) && reader.i32(&reason) && reader.atEnd();
}

}  // namespace quorvel::wire
