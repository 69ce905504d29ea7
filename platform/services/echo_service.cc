#include "services/echo_service.h"

namespace quorvel::services {

StatusCode echoItemsAfterToken(const Parcel& request, Parcel* reply) {
  Parcel remaining = request;  // a copy, so reading past the token leaves request alone
  remaining.rewind();
  if (remaining.nextItemType() == ItemType::kInterfaceToken) {
    String16 token;
    (void)remaining.readInterfaceToken(&token);
  }
  return reply->appendRemainingItems(remaining);
}

StatusCode EchoService::handleInvoke(uint32_t /*code*/, const Parcel& request, Parcel* reply,
                                     uint32_t /*flags*/) {
  return echoItemsAfterToken(request, reply);
}

}  // namespace quorvel::services
