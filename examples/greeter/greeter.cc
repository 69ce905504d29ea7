// greeter: a complete quorvel service outside the project's tree. It
// registers one object under the name "greeter" and answers code 1 with the
// 16-bit string "hello"; `tolvane call greeter 1` shows the reply.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "quorvel/client/service_manager.h"
#include "quorvel/service/service_host.h"

namespace {

class Greeter : public quorvel::ServiceObject {
 public:
  Greeter() : ServiceObject(quorvel::String16("demo.IGreeter")) {}

  quorvel::StatusCode handleInvoke(uint32_t code, const quorvel::Parcel& /*request*/,
                                   quorvel::Parcel* reply, uint32_t /*flags*/) override {
    if (code != 1) return quorvel::kUnknownTransaction;
    return reply->writeString16(quorvel::String16("hello"));
  }
};

int fail(const char* what, quorvel::StatusCode status) {
  std::fprintf(stderr, "greeter: %s: %s (%d)\n", what, quorvel::statusText(status), status);
  return 1;
}

}  // namespace

int main() {
  std::unique_ptr<quorvel::ServiceHost> host;
  // The manager's socket: $QUORVEL_SERVICE_MANAGER, else the system default.
  quorvel::StatusCode status = quorvel::ServiceHost::connect(quorvel::serviceManagerPath(), &host);
  if (status != quorvel::kOk) return fail("cannot reach the service manager", status);
  status = host->registerService(quorvel::String16("greeter"), quorvel::makeStrong<Greeter>());
  if (status != quorvel::kOk) return fail("cannot register \"greeter\"", status);
  // Serves until the manager goes away; handlers run one at a time on this thread.
  status = host->serve();
  return status == quorvel::kOk ? 0 : fail("connection to the service manager lost", status);
}
