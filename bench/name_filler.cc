#include "bench/name_filler.h"

#include "bench/echo_service.h"

namespace quorvel::bench {
namespace {

String16 fillerName(size_t index) {
  return String16(("bench.filler." + std::to_string(index)).c_str());
}

}  // namespace

StatusCode NameFiller::registerNames(const std::string& socketPath, size_t count) {
  const sp<ServiceObject> object = makeEchoObject();
  size_t namesOnConnection = 0;
  for (size_t index = 0; index < count;) {
    if (namesOnConnection == 0) {
      std::unique_ptr<ServiceHost> host;
      const StatusCode status = ServiceHost::connect(socketPath.c_str(), &host);
      if (status != kOk) return status;
      hosts_.push_back(std::move(host));
    }
    const StatusCode status = hosts_.back()->registerService(fillerName(index), object);
    // A full connection makes way for a fresh one; a fresh one that is
    // already full means the cap is not per connection, so give up.
    if (status == kLimitReached && namesOnConnection > 0) {
      namesOnConnection = 0;
      continue;
    }
    if (status != kOk) return status;
    ++namesOnConnection;
    ++index;
  }
  return kOk;
}

}  // namespace quorvel::bench
