#include "quorvel/service/service_host.h"

namespace quorvel {

StatusCode ServiceObject::answerInterfaceQuery(const Parcel& /*request*/, Parcel* reply,
                                               uint32_t /*flags*/) {
  return reply->writeString16(interfaceToken_);
}

}  // namespace quorvel
