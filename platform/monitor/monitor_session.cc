/*
 * Runs one monitoring session. It blocks SIGINT and SIGTERM into a signalfd, opens the manager
 * channel, checks that the greeting offers monitoring, sends the watch request and waits for its
 * reply. It then prints one line per event frame until a stop signal, a goodbye or a failure. The
 * signalfd is passed to every blocking open and receive, so a stop wakes them and becomes exit
 * status 0. Each call event updates HandleNames before its line is formatted. Failures print one
 * line on standard error and give status 1.
 */
#include "monitor/monitor_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "monitor/event_lines.h"
#include "program_support/manager_unreachable.h"
#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/text_output.h"
#include "wire/frame_channel.h"
#include "wire/manager_socket.h"
#include "wire/monitor_event.h"
#include "wire/monitor_frames.h"
#include "wire/wire_format.h"

namespace quorvel::monitor {
namespace {

// These serials are the only requests sent; the watch reply is matched by kMonitorSerial.
constexpr uint32_t kHelloSerial = 1;
constexpr uint32_t kMonitorSerial = 2;
// How long the manager has to answer the request to watch.
constexpr std::chrono::milliseconds kAnswerTimeout{5000};

// Returns 1 so callers can return it directly as the exit status.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 1;
}

// A signalfd for SIGINT and SIGTERM, which are blocked so that only it sees them.
UniqueFd stopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return UniqueFd();
  // The signals stay blocked for the rest of the process, so they are read only from this
  // descriptor.
  return UniqueFd(::signalfd(-1, &stops, SFD_CLOEXEC));
}

std::vector<uint8_t> monitorRequest(const std::vector<std::u16string>& names) {
  // Bounded: the names are few and short, as parsing checked them.
  return wire::encodeBoundedFrame(wire::MonitorRequest{names, 0}, kMonitorSerial);
}

class Session {
 public:
  Session(const MonitorOptions& options, int stopFd) : options_(options), stopFd_(stopFd) {}

  int run() {
    // path_ keeps a copy for the messages printed later.
    const char* path = options_.socketPath != nullptr ? options_.socketPath : serviceManagerPath();
    path_ = path;
    ManagerGreeting greeting;
    const StatusCode opened = openManagerChannel(path, kHelloSerial, &channel_, &greeting, stopFd_);
    if (opened != kOk) {
      // A stop signal waiting after a failed open counts as a normal end: status 0 and no error
      // line.
      if (stopRequested()) return 0;
      return fail(unreachableManagerText(path_, opened));
    }
    // A manager whose greeting lacks the monitor feature bit is never sent the request.
    if ((greeting.features & wire::kFeatureMonitor) == 0) {
      return fail("the service manager at " + path_ + " does not offer monitoring");
    }
    // requestWatch returns -1 on acceptance, so any value of 0 or more is already the exit status.
    if (const int status = requestWatch(); status >= 0) return status;
    return printEvents();
  }

 private:
  // -1 once the manager accepted; otherwise the exit status.
  int requestWatch() {
    const StatusCode sent =
        channel_->send(monitorRequest(options_.names), deadlineAfter(kAnswerTimeout));
    if (sent != kOk)
      return fail("cannot ask the service manager: " + std::string(statusText(sent)));
    Frame frame;
    for (;;) {
      // Each pass takes a fresh five-second deadline, so frames that are not the reply extend the
      // wait.
      switch (channel_->receive(&frame, deadlineAfter(kAnswerTimeout), stopFd_)) {
        case ReceiveResult::kGotFrame:
          break;
        case ReceiveResult::kWoken:
          return 0;
        case ReceiveResult::kDeadlinePassed:
          return fail("the service manager did not answer the request to watch");
        // Any other result, a malformed frame included, is reported as the manager going away.
        default:
          return fail("the service manager went away");
      }
      if (frame.header.kind == wire::FrameKind::kGoodbye) return goodbye(frame);
      if (frame.header.kind != wire::FrameKind::kMonitorReply ||
          frame.header.serial != kMonitorSerial) {
        continue;  // nothing else is asked for; anything else is not ours
      }
      wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
      int32_t status = kOk;
      // The reply's payload begins with an i32 status; one too short for it is malformed.
      if (!reader.i32(&status)) return fail("the service manager sent a malformed answer");
      if (status == kOk) return -1;
      return fail(std::string("monitor refused: ") + statusText(status));
    }
  }

  int printEvents() {
    Frame frame;
    for (;;) {
      // There is no deadline: a quiet watch ends only by a signal, a goodbye or a channel failure.
      switch (channel_->receive(&frame, kNoDeadline, stopFd_)) {
        case ReceiveResult::kGotFrame:
          break;
        case ReceiveResult::kWoken:
          return 0;
        case ReceiveResult::kMalformed:
          return fail("the service manager sent a malformed frame");
        default:
          return fail("the service manager at " + path_ + " went away");
      }
      if (frame.header.kind == wire::FrameKind::kGoodbye) return goodbye(frame);
      if (frame.header.kind != wire::FrameKind::kMonitorEvent) continue;
      if (const int status = printEvent(frame); status >= 0) return status;
    }
  }

  // -1 once the line is out; otherwise the exit status.
  int printEvent(const Frame& frame) {
    wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
    wire::MonitorEventFields event;
    // The fixed fields are read first, leaving the reader at the parcel bytes that follow.
    if (!readMonitorEventFields(reader, &event)) {
      return fail("the service manager sent a malformed event");
    }
    Parcel parcel;
    // A damaged parcel keeps its good items, and the dump marks the damage.
    if (event.kind != wire::MonitorEventKind::kLost)
      (void)parcel.decode(reader.rest(), reader.remaining());
    // Only a call teaches a name: its handle and name describe the object it reached, and an empty
    // name forgets the handle.
    if (event.kind == wire::MonitorEventKind::kCall) handleNames_.note(event.handle, event.name);
    // With the parcel left out, no handles are looked up.
    const NamedHandles named = event.parcelLeftOut ? NamedHandles() : handleNames_.namedIn(parcel);
    const std::string line =
        (options_.json ? jsonLine(event, parcel, named) : textLine(event, parcel, named)) + "\n";
    TextOutput& out = standardOutput();
    out.write(line.data(), line.size());
    // Flushing after each line lets a reader on a pipe see events as they happen, and writeError
    // is checked after the flush so a failure there is caught.
    out.flush();
    if (out.writeError() != 0) {
      return fail(std::string("write error: ") + std::strerror(out.writeError()));
    }
    return -1;
  }

  int goodbye(const Frame& frame) {
    wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
    int32_t status = kOk;
    (void)reader.i32(&status);
    return fail("the service manager closed the connection: " + std::string(statusText(status)));
  }

  // A zero timeout: true when a stop signal is waiting, which is left unread.
  bool stopRequested() const {
    pollfd watched{stopFd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
  }

  // A reference, so the options must outlive the Session, as they do in runMonitor.
  const MonitorOptions& options_;
  int stopFd_;
  std::string path_;
  std::unique_ptr<FrameChannel> channel_;
  HandleNames handleNames_;  // learnt from the calls seen so far
};

}  // namespace

int runMonitor(const MonitorOptions& options) {
  // The signalfd is made before the session and closed once run returns.
  const UniqueFd stops = stopSignals();
  if (!stops.valid()) return fail(std::string("cannot watch for signals: ") + std::strerror(errno));
  return Session(options, stops.get()).run();
}

}  // namespace quorvel::monitor
