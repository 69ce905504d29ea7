// The sample "echo" object: answers every transaction, whatever its code,
// with the request's items after its interface token, unchanged. Stateless;
// handlers run on the serving thread.
#pragma once

#include "quorvel/service/service_host.h"

namespace quorvel::services {

inline constexpr const char* kEchoToken = "quorvel.sample.IEcho";

class EchoService : public ServiceObject {
 public:
  EchoService() : ServiceObject(String16(kEchoToken)) {}

  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t flags) override;
};

// Appends request's items after a leading interface token (all of them when
// the first is not a token) to reply. Shared with the test service's echo.
StatusCode echoItemsAfterToken(const Parcel& request, Parcel* reply);

}  // namespace quorvel::services
