/*
 * The sd-bus side of the echo service, run in a forked child. It connects to the private bus,
 * exports Echo and EchoBytes under one object path and interface, and takes the well-known name.
 * Only after that does it signal readiness, so a client started afterwards finds the name owned.
 * It then dispatches calls until the bus connection fails.
 */
#include "bench/dbus_compare/sdbus_echo_service.h"

#include <signal.h>
#include <sys/prctl.h>
#include <systemd/sd-bus.h>

#include <cstdint>

#include "bench/dbus_compare/sdbus_connection.h"
#include "bench/dbus_compare/sdbus_names.h"
#include "bench/forked_child.h"

namespace quorvel::bench {
namespace {

// Replies with the same int32 and string; text points into the call message, which stays
// referenced while the reply is built.
int echoSmall(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
  int32_t number = 0;
  const char* text = nullptr;
  const int read = sd_bus_message_read(call, "is", &number, &text);
  if (read < 0) return read;
  return sd_bus_reply_method_return(call, "is", number, text);
}

int echoBytes(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
  const void* bytes = nullptr;
  size_t count = 0;
  // The bytes point into the call message and are copied into the reply by append_array.
  int status = sd_bus_message_read_array(call, 'y', &bytes, &count);
  if (status < 0) return status;
  sd_bus_message* reply = nullptr;
  status = sd_bus_message_new_method_return(call, &reply);
  if (status >= 0) status = sd_bus_message_append_array(reply, 'y', bytes, count);
  // A null bus makes sd_bus_send use the bus the reply message is attached to; the reply is
  // released on every path, including when it was never created.
  if (status >= 0) status = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return status;
}

// SD_BUS_VTABLE_UNPRIVILEGED lets unprivileged callers invoke both methods.
const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(kSdbusEchoMethod, "is", "is", echoSmall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(kSdbusEchoBytesMethod, "ay", "ay", echoBytes, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int runSdbusEchoService(const std::string& address, int readyFd) {
  // Ends with the comparison even when that is killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SdbusConnection connection(address);
  // Exit status 2 means no connection, 3 a failed export or name request, and 0 that the bus went
  // away.
  if (!connection.ok()) return 2;
  if (sd_bus_add_object_vtable(connection.get(), nullptr, kSdbusEchoPath, kSdbusEchoInterface,
                               kEchoVtable, nullptr) < 0 ||
      sd_bus_request_name(connection.get(), kSdbusEchoName, 0) < 0) {
    return 3;
  }
  ForkedChild::announceReady(readyFd);
  for (;;) {
    const int processed = sd_bus_process(connection.get(), nullptr);
    if (processed < 0) return 0;  // the bus went away: the comparison is over
    if (processed > 0) continue;
    // Waits with no timeout, so only traffic or a failing bus wakes it.
    if (sd_bus_wait(connection.get(), UINT64_MAX) < 0) return 0;
  }
}

}  // namespace quorvel::bench
