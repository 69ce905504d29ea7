// The frames that make a connection a monitor of calls: kMonitor and its
// kMonitorReply (layouts in wire_format.h, the pattern in frame_codec.h; the
// copies it then receives are in monitor_event.h). Values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/frame_codec.h"

namespace quorvel::wire {

// The most names one monitor may watch: the manager answers kBadValue to a
// kMonitor of more, and the monitor program refuses to ask for more.
inline constexpr size_t kMaxMonitorNames = 64;

struct MonitorRequest {
  static constexpr FrameKind kKind = FrameKind::kMonitor;
  std::vector<std::u16string> names;  // none: every call
  // Set by read() to the count of a request for more than kMaxMonitorNames
  // names, which are then left unread (names stays empty): a request that
  // cheap to send must cost no string per name.
  uint32_t tooManyNames = 0;

  void write(FrameWriter& writer) const;
  // Strings of up to kMaxRequestStringUnits; a count beyond what the bytes
  // could hold is malformed, whatever the cap.
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const MonitorRequest&) const = default;
};

struct MonitorReply {
  static constexpr FrameKind kKind = FrameKind::kMonitorReply;
  int32_t status = kOk;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const MonitorReply&) const = default;
};

}  // namespace quorvel::wire
