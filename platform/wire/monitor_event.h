// The copies of calls a monitor receives (kMonitorEvent, laid out in
// wire_format.h): the fields before the parcel, written by the manager and
// read by a monitor. Pure functions over bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/wire_format.h"

namespace quorvel::wire {

enum class MonitorEventKind : uint8_t { kCall = 1, kReply = 2, kLost = 3 };

struct MonitorEventFields {
  MonitorEventKind kind = MonitorEventKind::kCall;
  uint64_t callId = 0;
  int64_t wallClockMicros = 0;  // since the Unix epoch
  // kCall and kReply:
  CallerCredentials caller;
  std::u16string name;
  uint64_t handle = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  int32_t status = 0;          // kReply
  uint64_t latencyMicros = 0;  // kReply
  bool parcelLeftOut = false;  // the parcel is not in the frame
  uint64_t lostCount = 0;      // kLost
};

// The most bytes the fields take before the parcel (a name of kMaxNameUnits).
inline constexpr size_t kMaxMonitorEventFixedBytes =
    1 + 8 + 8 + 4 + 4 + 4 + (4 + 2 * kMaxNameUnits) + 8 + 4 + 4 + 4 + 8 + 1;

// The bytes of the whole frame: header, fields and a parcel of parcelSize
// (none when the fields say it is left out).
size_t monitorEventFrameBytes(const MonitorEventFields& fields, size_t parcelSize);

// Writes the fields; for kCall and kReply the parcel comes next.
void writeMonitorEventFields(FrameWriter& writer, const MonitorEventFields& fields);
// Reads the fields; for kCall and kReply the reader is left at the parcel.
// False for an unknown event kind, a name longer than kMaxNameUnits or a
// payload too short; for kLost, also for bytes after the count.
[[nodiscard]] bool readMonitorEventFields(PayloadReader& reader, MonitorEventFields* fields);

}  // namespace quorvel::wire
