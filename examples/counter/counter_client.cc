// counter-client [AMOUNT]... [--wait]: opens a session of "counter" with a
// listener of its own, adds each AMOUNT (the listener hears each new total
// before the call returns), and with --wait stays until the session can no
// longer be reached, which a death notice tells it without a call.
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "counter_interface.h"
#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/service/service_host.h"

namespace {

using quorvel::Parcel;
using quorvel::sp;
using quorvel::StatusCode;

// An object of this process that the service calls back.
class PrintingListener : public quorvel::ServiceObject {
 public:
  PrintingListener() : ServiceObject(counter::listenerToken()) {}

  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* /*reply*/,
                          uint32_t /*flags*/) override {
    quorvel::ParcelReader in(request);
    int32_t total = 0;
    if (code != counter::kTotalChanged ||
        in.skipInterfaceToken(counter::listenerToken()) != quorvel::kOk ||
        in.readInt32(&total) != quorvel::kOk) {
      return quorvel::kBadValue;
    }
    std::printf("listener: total is now %d\n", total);
    return quorvel::kOk;
  }
};

class SessionWatch : public quorvel::DeathWatcher {
 public:
  void objectDied(const sp<quorvel::IBinder>& /*session*/, quorvel::DeathReason reason) override {
    died = true;
    std::printf("the session is gone: %s\n",
                reason == quorvel::DeathReason::kOwnerGone       ? "its service ended"
                : reason == quorvel::DeathReason::kObjectDropped ? "its service dropped it"
                                                                 : "the manager went away");
  }
  bool died = false;
};

int fail(const char* what, StatusCode status) {
  std::fprintf(stderr, "counter-client: %s: %s (%d)\n", what, quorvel::statusText(status), status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const sp<quorvel::ServiceManager> manager = quorvel::defaultServiceManager();
  if (manager == nullptr) return fail("cannot reach the service manager", quorvel::kDeadObject);
  const sp<quorvel::IBinder> counterObject =
      manager->lookupService(quorvel::String16(counter::kServiceName));
  if (counterObject == nullptr) return fail("no \"counter\" service", quorvel::kNameNotFound);

  Parcel open;
  (void)open.writeInterfaceToken(counter::factoryToken());
  (void)open.writeStrongBinder(quorvel::makeStrong<PrintingListener>());
  Parcel opened;
  StatusCode status = counterObject->invoke(counter::kOpenSession, open, &opened, 0);
  sp<quorvel::IBinder> session;
  if (status == quorvel::kOk) status = opened.readStrongBinder(&session);
  if (status != quorvel::kOk || session == nullptr) return fail("cannot open a session", status);
  const auto watch = quorvel::makeStrong<SessionWatch>();
  if ((status = session->watchDeath(watch)) != quorvel::kOk) return fail("cannot watch", status);

  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wait") == 0) {
      wait = true;
      continue;
    }
    Parcel add;
    (void)add.writeInterfaceToken(counter::sessionToken());
    (void)add.writeInt32(std::atoi(argv[i]));
    Parcel reply;
    int32_t total = 0;
    status = session->invoke(counter::kAdd, add, &reply, 0);
    if (status == quorvel::kOk) status = reply.readInt32(&total);
    if (status != quorvel::kOk) return fail("cannot add", status);
    std::printf("added %s: total %d\n", argv[i], total);
  }
  std::fflush(stdout);
  // The manager's connection is an event source like any other.
  while (wait && !watch->died) {
    pollfd ready = {manager->eventDescriptor(), POLLIN, 0};
    if (ready.fd < 0 || ::poll(&ready, 1, -1) < 0) break;
    if (manager->handleEvents() != quorvel::kOk) break;
  }
  std::fflush(stdout);
  return 0;
}
