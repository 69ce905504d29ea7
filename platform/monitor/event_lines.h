// The lines quorvel-monitor prints for the copies the service manager sends
// it: one plain-text line or one JSON object per event. Pure functions;
// thread-safe.
#pragma once

#include <string>

#include "monitor/handle_names.h"
#include "quorvel/ipc/parcel.h"
#include "wire/monitor_event.h"

namespace quorvel::monitor {

// The event's time as UTC with microseconds: "2026-12-08T10:38:06.123456Z".
std::string utcTimestamp(int64_t wallClockMicros);

// One line without its newline. parcel is the request of a call or the reply
// of a reply (ignored for kLost and when the event left it out). Every text
// from the manager or a service is escaped: the line holds no terminal
// control. `named` are the parcel's handles whose names the monitor has seen
// (HandleNames::namedIn): the text line ends with objects: HANDLE="NAME" for
// each, the JSON object gains "objects": {"HANDLE": "NAME", ...}; neither
// when there are none.
std::string textLine(const wire::MonitorEventFields& event, const Parcel& parcel,
                     const NamedHandles& named = {});
std::string jsonLine(const wire::MonitorEventFields& event, const Parcel& parcel,
                     const NamedHandles& named = {});

}  // namespace quorvel::monitor
