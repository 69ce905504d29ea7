#include <string>
#include <vector>

#include "service_manager/requests/request_handlers.h"
#include "wire/monitor_frames.h"

namespace quorvel::manager {
namespace {

void replyStatus(DaemonState& state, const Request& request, StatusCode status) {
  state.sendReply(request.connection,
                  wire::encodeBoundedFrame(wire::MonitorReply{status}, request.serial()));
}

std::string watchedText(const std::vector<std::u16string>& names) {
  if (names.empty()) return "every call";
  std::string watched = "the calls to";
  for (const std::u16string& name : names) watched += " " + quoteName(name);
  return watched;
}

}  // namespace

RequestResult answerMonitor(DaemonState& state, const Request& request) {
  wire::MonitorRequest monitor;
  if (!wire::decodeFrame(request.frame, &monitor)) return RequestResult::kMalformed;
  const std::string who = PeerTable::describe(request.peer);
  if (monitor.tooManyNames != 0) {
    // Refused before the names are read: a request this cheap to send must
    // not cost a string, a policy check and a log line per name.
    replyStatus(state, request, kBadValue);
    state.throttle.line(ThrottledEvent::kMonitorRefused, request.now,
                        "refused a monitor of " + std::to_string(monitor.tooManyNames) +
                            " names to " + who + ": " + statusText(kBadValue));
    return RequestResult::kAnswered;
  }
  const std::vector<std::u16string>& names = monitor.names;
  const bool allowed = state.policy.allowsMonitorOf(request.peer.identity, names);
  // A monitor only receives, so a connection that serves names or has calls
  // of its own cannot become one.
  const bool busy = state.registry.namesHeldBy(request.connection) != 0 ||
                    state.calls.involvedInCalls(request.connection);
  const StatusCode status =
      !allowed ? kPermissionDenied
      : busy   ? kBadValue
               : state.monitors.attach(request.connection, request.peer.identity.uid, names);
  replyStatus(state, request, status);
  if (status == kOk) {
    // The daemon bounds a monitor's queue itself; its user's quota must not
    // count it, or copies could get the user's other connections dropped.
    state.transport.setOutputUncounted(request.connection);
    state.log.line("monitor attached (" + who + "): " + watchedText(names));
  } else {
    state.throttle.line(
        ThrottledEvent::kMonitorRefused, request.now,
        "refused a monitor of " + watchedText(names) + " to " + who + ": " + statusText(status));
  }
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager
