/*
 * Copies each call the daemon forwards, and its answer, to the connections attached as monitors,
 * as kMonitorEvent frames queued on the transport. attach and detach maintain monitors_, keyed by
 * connection. copyCall picks the monitors whose names match the call's handle, or that have no
 * names and so watch every call, and returns a WatchedCall naming them; copyReply takes that
 * WatchedCall to copy the answer to the same monitors. sendCopy is where every frame leaves: it
 * drops and counts a copy that would overfill a monitor's queue, and sends the count as a kLost
 * event before the next copy that fits. Within one event, monitors that see it under the same name
 * share a single built frame.
 */
#include "service_manager/call_monitors.h"

#include <algorithm>
#include <optional>

#include "quorvel/ipc/parcel.h"
#include "service_manager/uid_quotas.h"
#include "wire/monitor_frames.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// A parcel larger than this does not fit beside the longest fields.
constexpr size_t kMaxCopiedParcel = wire::kMaxFramePayload - wire::kMaxMonitorEventFixedBytes;
// A kLost event: kind, call id, time, count.
constexpr size_t kLostFrameBytes = wire::kFrameHeaderSize + 1 + 8 + 8 + 8;

// Wall-clock microseconds since the Unix epoch, stamped on each event; latency is measured on the
// steady clock instead, so a change of the system clock does not distort it.
int64_t wallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds one complete kMonitorEvent frame. When fields.parcelLeftOut is set, the parcel bytes are
// not appended, so parcel may be null, as it is for the kLost event.
std::vector<uint8_t> eventFrame(const wire::MonitorEventFields& fields, const uint8_t* parcel,
                                size_t parcelSize) {
  wire::FrameWriter writer(wire::FrameKind::kMonitorEvent, 0);
  wire::writeMonitorEventFields(writer, fields);
  if (!fields.parcelLeftOut) writer.bytes(parcel, parcelSize);
  std::vector<uint8_t> frame;
  (void)writer.finish(&frame);  // sized to fit above
  return frame;
}

}  // namespace

StatusCode CallMonitors::attach(ConnectionId connection, uid_t uid,
                                const std::vector<std::u16string>& names) {
  if (names.size() > wire::kMaxMonitorNames ||
      !std::all_of(names.begin(), names.end(), wire::isValidServiceName)) {
    return kBadValue;
  }
  // Limits apply only to a new monitor: re-attaching an existing one replaces its uid and names
  // and keeps its lost count. A non-root uid counts the root reserve as taken. With the default 32
  // the test shows two kept, so a non-root attach at 30 monitors computes 30 + 2 = 32 and is
  // refused, while root at 30 computes 30 and is accepted.
  if (!isMonitor(connection)) {
    const size_t others = monitors_.size() + (uid == 0 ? 0 : rootReserveOf(limits_.maxMonitors));
    if (others >= limits_.maxMonitors) return kLimitReached;
    if (uid != 0 && monitorsOf(uid) >= limits_.maxMonitorsPerUid) return kLimitReached;
  }
  Monitor& monitor = monitors_[connection];
  monitor.uid = uid;
  // The set drops duplicate names and keeps them ordered; an empty list means every call.
  monitor.names = std::set<std::u16string>(names.begin(), names.end());
  return kOk;
}

// Erasing an absent connection does nothing. WatchedCall entries that still name it are skipped by
// copyReply's lookup.
void CallMonitors::detach(ConnectionId connection) { monitors_.erase(connection); }

std::vector<ConnectionId> CallMonitors::attached() const {
  std::vector<ConnectionId> connections;
  connections.reserve(monitors_.size());
  for (const auto& [connection, monitor] : monitors_) connections.push_back(connection);
  // In a fixed order, so that what a reload logs does not depend on hashing.
  std::sort(connections.begin(), connections.end());
  return connections;
}

std::vector<std::u16string> CallMonitors::namesWatchedBy(ConnectionId connection) const {
  const auto found = monitors_.find(connection);
  if (found == monitors_.end()) return {};
  // Comes out sorted because names is a std::set.
  return {found->second.names.begin(), found->second.names.end()};
}

size_t CallMonitors::monitorsOf(uid_t uid) const {
  return static_cast<size_t>(
      std::count_if(monitors_.begin(), monitors_.end(),
                    [uid](const auto& entry) { return entry.second.uid == uid; }));
}

bool CallMonitors::watches(const Monitor& monitor, uint64_t handle, std::u16string* name) const {
  // A monitor with no names sees every call, under the handle's registered name or an empty name
  // when the registry has none.
  if (monitor.names.empty()) {
    const std::optional<HandleNaming> naming = registry_.namingOfHandle(handle);
    *name = naming ? std::u16string(naming->first) : std::u16string();
    return true;
  }
  // Guards the loop below: a name whose lookup gives 0 must not match a call to handle 0.
  if (handle == 0) return false;
  // The first name in set order that the registry maps to this handle is the one reported, so a
  // monitor watching two names of one object sees the smaller in the set's order.
  for (const std::u16string& candidate : monitor.names) {
    if (registry_.lookup(candidate) == handle) {
      *name = candidate;
      return true;
    }
  }
  return false;
}

std::unique_ptr<WatchedCall> CallMonitors::copyCall(const PeerIdentity& caller, uint64_t handle,
                                                    uint32_t code, uint32_t flags,
                                                    const uint8_t* parcel, size_t parcelSize) {
  auto call = std::make_unique<WatchedCall>();
  call->fields.kind = wire::MonitorEventKind::kCall;
  // The id is taken even when no monitor ends up watching, so the ids monitors see can skip
  // values; the reply reuses it to pair with the call.
  call->fields.callId = nextCallId_++;
  call->fields.wallClockMicros = wallClockMicros();
  call->fields.caller = {caller.uid, caller.gid, static_cast<int32_t>(caller.pid)};
  call->fields.handle = handle;
  call->fields.code = code;
  call->fields.flags = flags;
  // Steady time, kept for copyReply's latency.
  call->arrivedAt = std::chrono::steady_clock::now();
  // Decided once per call, so every monitor gets the same shape of event: the parcel is left out
  // when it could not fit in a frame beside the longest fields.
  call->fields.parcelLeftOut = parcelSize > kMaxCopiedParcel;
  EventFrames frames;
  for (auto& [connection, monitor] : monitors_) {
    std::u16string name;
    if (!watches(monitor, handle, &name)) continue;
    call->fields.name = name;
    sendCopy(connection, monitor, call->fields, parcel, parcelSize, &frames);
    // Recorded even when sendCopy counted the copy lost, so the monitor can still get the answer's
    // copy if its queue has room by then.
    call->watchers.emplace_back(connection, std::move(name));
  }
  // With no watcher there is nothing to pair an answer with, so the caller gets null.
  if (call->watchers.empty()) return nullptr;
  return call;
}

void CallMonitors::copyReply(const WatchedCall& call, StatusCode status, const uint8_t* parcel,
                             size_t parcelSize) {
  // Starts from the call's fields, so the reply carries the same call id, caller, handle, code and
  // flags.
  wire::MonitorEventFields fields = call.fields;
  fields.kind = wire::MonitorEventKind::kReply;
  fields.wallClockMicros = wallClockMicros();
  fields.status = status;
  // Example: a call that arrived 2.5 ms earlier on the steady clock gets a latency of 2500.
  fields.latencyMicros =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - call.arrivedAt)
                                .count());
  fields.parcelLeftOut = parcelSize > kMaxCopiedParcel;
  EventFrames frames;
  // Only the monitors that watched the call get its answer, even if others have attached since,
  // and each sees it under the same name as the call.
  for (const auto& [connection, name] : call.watchers) {
    const auto monitor = monitors_.find(connection);
    // A watcher that has detached since is skipped.
    if (monitor == monitors_.end()) continue;
    fields.name = name;
    sendCopy(connection, monitor->second, fields, parcel, parcelSize, &frames);
  }
}

void CallMonitors::copyRefusedCall(const PeerIdentity& caller, uint64_t handle, uint32_t code,
                                   uint32_t flags, const uint8_t* parcel, size_t parcelSize,
                                   StatusCode status) {
  // The WatchedCall lives only here: the answer is copied at once with no parcel, then the
  // WatchedCall is freed.
  const std::unique_ptr<WatchedCall> call =
      copyCall(caller, handle, code, flags, parcel, parcelSize);
  if (call) copyReply(*call, status, nullptr, 0);
}

void CallMonitors::sendCopy(ConnectionId connection, Monitor& monitor,
                            const wire::MonitorEventFields& event, const uint8_t* parcel,
                            size_t parcelSize, EventFrames* frames) {
  // A pending kLost event goes out ahead of this copy, so its bytes count against the room too.
  const size_t lostBytes = monitor.lost != 0 ? kLostFrameBytes : 0;
  const size_t queued = transport_.queuedBytes(connection);
  // Judged before the copy is built, so a monitor that has fallen behind
  // costs a call no more than this check.
  if (queued != 0 &&
      queued + lostBytes + wire::monitorEventFrameBytes(event, parcelSize) > limits_.queuedBytes) {
    ++monitor.lost;
    return;
  }
  // The count goes out before the copy it precedes and is reset only once sent, so a monitor
  // learns how many copies it missed before the next one it gets.
  if (monitor.lost != 0) {
    wire::MonitorEventFields lost;
    lost.kind = wire::MonitorEventKind::kLost;
    lost.wallClockMicros = wallClockMicros();
    lost.lostCount = monitor.lost;
    transport_.sendFrameSoon(connection, eventFrame(lost, nullptr, 0));
    monitor.lost = 0;
  }
  // A handful of names at most (one per monitor): a linear search is enough.
  auto shared = std::find_if(frames->begin(), frames->end(),
                             [&](const auto& entry) { return entry.first == event.name; });
  // Built on first use of this name; later monitors under the same name reuse the same bytes.
  if (shared == frames->end()) {
    frames->emplace_back(event.name, std::make_shared<const std::vector<uint8_t>>(
                                         eventFrame(event, parcel, parcelSize)));
    // Points at the entry just added.
    shared = frames->end() - 1;
  }
  transport_.sendSharedFrameSoon(connection, shared->second);
}

}  // namespace quorvel::manager
