#include "wire/monitor_frames.h"

namespace quorvel::wire {

void MonitorRequest::write(FrameWriter& writer) const {
  writer.u32(static_cast<uint32_t>(names.size()));
  for (const std::u16string& name : names) writer.string(name);
}

bool MonitorRequest::read(FrameKind, PayloadReader& reader) {
  uint32_t count = 0;
  names.clear();
  tooManyNames = 0;
  if (!reader.u32(&count)) return false;
  // Each name takes at least its count: a count beyond the bytes is
  // malformed before anything is reserved for it.
  if (count > reader.remaining() / 4) return false;
  if (count > kMaxMonitorNames) {
    tooManyNames = count;
    return true;
  }
  names.resize(count);
  for (std::u16string& name : names) {
    if (!reader.string(&name, kMaxRequestStringUnits)) return false;
  }
  return reader.atEnd();
}

void MonitorReply::write(FrameWriter& writer) const { writer.i32(status); }

bool MonitorReply::read(FrameKind, PayloadReader& reader) {
  return reader.i32(&status) && reader.atEnd();
}

}  // namespace quorvel::wire
