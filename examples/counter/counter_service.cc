// counter-service: registers "counter", which opens sessions: each session is
// an object of its own, with no name, handed to the caller in the reply. A
// session adds up what it is sent, tells the caller's listener the new total
// (a call back into the caller while the caller's own call waits), and is
// let go when no process holds it any more.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "counter_interface.h"
#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/service/service_host.h"

namespace {

using quorvel::Parcel;
using quorvel::ParcelReader;
using quorvel::sp;
using quorvel::StatusCode;

class Session : public quorvel::ServiceObject {
 public:
  Session(int number, sp<quorvel::IBinder> listener)
      : ServiceObject(counter::sessionToken()), number_(number), listener_(std::move(listener)) {}

  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t /*flags*/) override {
    ParcelReader in(request);  // reads the request where it lies, without a copy
    int32_t amount = 0;
    if (code != counter::kAdd) return quorvel::kUnknownTransaction;
    if (in.skipInterfaceToken(counter::sessionToken()) != quorvel::kOk ||
        in.readInt32(&amount) != quorvel::kOk) {
      return quorvel::kBadValue;
    }
    total_ += amount;
    if (listener_ != nullptr) {
      Parcel note;
      (void)note.writeInterfaceToken(counter::listenerToken());
      (void)note.writeInt32(total_);
      // A listener that is gone or fails does not fail the caller's call.
      (void)listener_->invoke(counter::kTotalChanged, note, nullptr, 0);
    }
    return reply->writeInt32(total_);
  }

  // Every holder let the session go, or ended.
  void remoteReferencesGone() override {
    std::printf("counter-service: session %d closed at %d\n", number_, total_);
    std::fflush(stdout);
    listener_ = nullptr;  // not needed any more; lets the caller's listener go too
  }

 private:
  int number_;
  int32_t total_ = 0;
  sp<quorvel::IBinder> listener_;
};

class Counter : public quorvel::ServiceObject {
 public:
  Counter() : ServiceObject(counter::factoryToken()) {}

  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t /*flags*/) override {
    if (code != counter::kOpenSession) return quorvel::kUnknownTransaction;
    ParcelReader in(request);
    sp<quorvel::IBinder> listener;
    if (in.skipInterfaceToken(counter::factoryToken()) != quorvel::kOk ||
        in.readStrongBinder(&listener) != quorvel::kOk) {
      return quorvel::kBadValue;
    }
    // The reply holds the session; once sent, the caller's reference keeps it.
    return reply->writeStrongBinder(quorvel::makeStrong<Session>(++sessions_, listener));
  }

 private:
  int sessions_ = 0;
};

int fail(const char* what, StatusCode status) {
  std::fprintf(stderr, "counter-service: %s: %s (%d)\n", what, quorvel::statusText(status), status);
  return 1;
}

}  // namespace

int main() {
  std::unique_ptr<quorvel::ServiceHost> host;
  StatusCode status = quorvel::ServiceHost::connect(quorvel::serviceManagerPath(), &host);
  if (status != quorvel::kOk) return fail("cannot reach the service manager", status);
  status = host->registerService(quorvel::String16(counter::kServiceName),
                                 quorvel::makeStrong<Counter>());
  if (status != quorvel::kOk) return fail("cannot register \"counter\"", status);
  std::printf("counter-service: serving\n");
  std::fflush(stdout);
  status = host->serve();
  return status == quorvel::kOk ? 0 : fail("connection to the service manager lost", status);
}
