/*
 * Sizes, writes and reads the fields that precede the parcel in a monitor event frame. The layout
 * branches on the kind byte: kLost carries only a count after the common part, and kReply adds
 * status and latency to the call fields. monitorEventFrameBytes must count exactly what
 * writeMonitorEventFields emits.
 */
#include "wire/monitor_event.h"

namespace quorvel::wire {

size_t monitorEventFrameBytes(const MonitorEventFields& fields, size_t parcelSize) {
  // The header, the kind byte, then callId and wall clock at 8 bytes each.
  constexpr size_t kCommon = kFrameHeaderSize + 1 + 8 + 8;
  if (fields.kind == MonitorEventKind::kLost) return kCommon + 8;
  // A string is a 4-byte count plus 2 bytes per UTF-16 unit, so the name "echo" takes 4 + 8 = 12
  // bytes; the final 1 is the left-out flag.
  const size_t call = kCommon + 4 + 4 + 4 + (4 + 2 * fields.name.size()) + 8 + 4 + 4 + 1 +
                      (fields.parcelLeftOut ? 0 : parcelSize);
  return fields.kind == MonitorEventKind::kReply ? call + 4 + 8 : call;
}

void writeMonitorEventFields(FrameWriter& writer, const MonitorEventFields& fields) {
  writer.u8(static_cast<uint8_t>(fields.kind))
      .u64(fields.callId)
      .u64(static_cast<uint64_t>(fields.wallClockMicros));
  if (fields.kind == MonitorEventKind::kLost) {
    writer.u64(fields.lostCount);
    return;
  }
  writer.u32(fields.caller.uid)
      .u32(fields.caller.gid)
      .i32(fields.caller.pid)
      .string(fields.name)
      .u64(fields.handle)
      .u32(fields.code)
      .u32(fields.flags);
  if (fields.kind == MonitorEventKind::kReply) writer.i32(fields.status).u64(fields.latencyMicros);
  writer.u8(fields.parcelLeftOut ? 1 : 0);
}

bool readMonitorEventFields(PayloadReader& reader, MonitorEventFields* fields) {
  uint8_t kind = 0;
  uint64_t wallClock = 0;
  if (!reader.u8(&kind) || !reader.u64(&fields->callId) || !reader.u64(&wallClock)) return false;
  fields->wallClockMicros = static_cast<int64_t>(wallClock);
  switch (static_cast<MonitorEventKind>(kind)) {
    case MonitorEventKind::kLost:
      fields->kind = MonitorEventKind::kLost;
      // A lost event ends at its count, so it checks atEnd here; call and reply events return with
      // the reader still at the parcel.
      return reader.u64(&fields->lostCount) && reader.atEnd();
    case MonitorEventKind::kCall:
    case MonitorEventKind::kReply:
      fields->kind = static_cast<MonitorEventKind>(kind);
      break;
    default:
      return false;
  }
  if (!reader.u32(&fields->caller.uid) || !reader.u32(&fields->caller.gid) ||
      !reader.i32(&fields->caller.pid) || !reader.string(&fields->name, kMaxNameUnits) ||
      !reader.u64(&fields->handle) || !reader.u32(&fields->code) || !reader.u32(&fields->flags)) {
    return false;
  }
  if (fields->kind == MonitorEventKind::kReply &&
      (!reader.i32(&fields->status) || !reader.u64(&fields->latencyMicros))) {
    return false;
  }
  uint8_t leftOut = 0;
  // Values above 1 are refused so the flag has one encoding per meaning.
  if (!reader.u8(&leftOut) || leftOut > 1) return false;
  fields->parcelLeftOut = leftOut == 1;
  return true;
}

}  // namespace quorvel::wire
