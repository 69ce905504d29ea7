/*
 * Turns one monitor event into a text line or a compact JSON object. Both start with the timestamp
 * and kind word. A lost event adds only its count, while calls and replies add caller, service,
 * handle, code and flags, replies also status and latency, then the parcel dump and any named
 * handles. Text escapes names with appendUtf16Escaped; JSON converts them to UTF-8 and leaves
 * escaping to the serializer.
 */
#include "monitor/event_lines.h"

#include <nlohmann/json.hpp>

#include "program_support/log_format.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/unicode.h"

namespace quorvel::monitor {
namespace {

using wire::MonitorEventKind;

// Shown for a call to a handle no object answers to.
constexpr const char* kNoName = "-";
// Stands in for the dump when the event carries no parcel copy; the parcel argument is then
// ignored.
constexpr const char* kParcelLeftOut = "Parcel(<too large to copy>)";

std::string escapedName(const std::u16string& name) {
  if (name.empty()) return kNoName;
  std::string text;
  appendUtf16Escaped(name.data(), name.size(), QuoteEscaping::kNone, &text);
  return text;
}

std::string dump(const wire::MonitorEventFields& event, const Parcel& parcel) {
  return event.parcelLeftOut ? kParcelLeftOut : parcel.toString();
}

const char* kindWord(MonitorEventKind kind) {
  switch (kind) {
    case MonitorEventKind::kCall:
      return "call";
    case MonitorEventKind::kReply:
      return "reply";
    case MonitorEventKind::kLost:
      return "lost";
  }
  return "?";
}

}  // namespace

// Example: -1 truncates to 0 seconds and -1 microseconds, which the adjustment below turns into -1
// seconds and 999999, giving 1969-12-31T23:59:59.999999Z.
std::string utcTimestamp(int64_t wallClockMicros) {
  // Floor division, so a time before the epoch still reads forwards.
  int64_t seconds = wallClockMicros / 1000000;
  int64_t micros = wallClockMicros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  return quorvel::utcTimestamp(static_cast<time_t>(seconds), static_cast<long>(micros), 6);
}

std::string textLine(const wire::MonitorEventFields& event, const Parcel& parcel,
                     const NamedHandles& named) {
  std::string line = utcTimestamp(event.wallClockMicros) + " " + kindWord(event.kind);
  if (event.kind == MonitorEventKind::kLost) {
    return line + " " + std::to_string(event.lostCount) + " events: the monitor fell behind";
  }
  line += " #" + std::to_string(event.callId) + " uid=" + std::to_string(event.caller.uid) +
          " gid=" + std::to_string(event.caller.gid) + " pid=" + std::to_string(event.caller.pid) +
          " service=" + escapedName(event.name) + " handle=" + std::to_string(event.handle) +
          " code=" + std::to_string(event.code) + " flags=" + std::to_string(event.flags);
  // The caller of a one-way call does not wait: its reply goes nowhere but here.
  if ((event.flags & kOneWayCall) != 0) line += " (one-way)";
  if (event.kind == MonitorEventKind::kReply) {
    line += " status=" + std::to_string(event.status) + " (" + statusText(event.status) +
            ") latency=" + std::to_string(event.latencyMicros) + "us";
  }
  // The dump is appended as is; the tests show its strings already quoted and escaped.
  line += " " + dump(event, parcel);
  if (!named.empty()) {
    line += " objects:";
    for (const auto& [handle, name] : named) {
      // Names go inside quotes with quotes and backslashes escaped, e.g. 9="say \"hi\""; entries
      // keep the order of named.
      line += " " + std::to_string(handle) + "=\"";
      appendUtf16Escaped(name.data(), name.size(), QuoteEscaping::kQuoteAndBackslash, &line);
      line += "\"";
    }
  }
  return line;
}

std::string jsonLine(const wire::MonitorEventFields& event, const Parcel& parcel,
                     const NamedHandles& named) {
  // ordered_json keeps insertion order, so keys appear in the order they are assigned below.
  nlohmann::ordered_json object;
  object["time"] = utcTimestamp(event.wallClockMicros);
  object["event"] = kindWord(event.kind);
  if (event.kind == MonitorEventKind::kLost) {
    object["count"] = event.lostCount;
  } else {
    object["call"] = event.callId;
    object["uid"] = event.caller.uid;
    object["gid"] = event.caller.gid;
    object["pid"] = event.caller.pid;
    // Unlike the text line, an empty name stays "" here.
    std::string name;
    appendUtf16AsUtf8(event.name.data(), event.name.size(), &name);
    object["service"] = name;
    object["handle"] = event.handle;
    object["code"] = event.code;
    object["flags"] = event.flags;
    if (event.kind == MonitorEventKind::kReply) {
      object["status"] = event.status;
      object["status_text"] = statusText(event.status);
      object["latency_us"] = event.latencyMicros;
    }
    // The key says which way the parcel went: request for a call, reply for a reply.
    object[event.kind == MonitorEventKind::kCall ? "request" : "reply"] = dump(event, parcel);
    for (const auto& [handle, handleName] : named) {
      std::string text;
      appendUtf16AsUtf8(handleName.data(), handleName.size(), &text);
      // The objects key exists only once its first entry is assigned, so it is absent when named
      // is empty.
      object["objects"][std::to_string(handle)] = text;
    }
  }
  // Everything beyond ASCII as \u escapes: no byte of the line is one a
  // terminal obeys. Text that is not UTF-8 cannot occur (names and dumps are
  // built as UTF-8) but would be replaced rather than thrown about.
  return object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::monitor
