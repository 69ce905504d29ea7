// Feeds arbitrary bytes to quorvel-monitor's reading of a copy from the
// manager, as the payload of a kMonitorEvent, and to both of its line formats.
#include <cstddef>
#include <cstdint>

#include "monitor/event_lines.h"
#include "wire/monitor_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorvel::wire::PayloadReader reader(data, size);
  quorvel::wire::MonitorEventFields event;
  if (!quorvel::wire::readMonitorEventFields(reader, &event)) return 0;
  quorvel::Parcel parcel;
  if (event.kind != quorvel::wire::MonitorEventKind::kLost) {
    (void)parcel.decode(reader.rest(), reader.remaining());
  }
  (void)quorvel::monitor::textLine(event, parcel);
  (void)quorvel::monitor::jsonLine(event, parcel);
  return 0;
}
