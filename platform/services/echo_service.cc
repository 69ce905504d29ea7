/*
 * Answers every transaction by copying the request's items into the reply, dropping a leading
 * interface token; EchoService hands each call to the shared helper.
 */
#include "services/echo_service.h"

#include "quorvel/ipc/parcel_reader.h"

namespace quorvel::services {

StatusCode echoItemsAfterToken(const Parcel& request, Parcel* reply) {
  // Reads through its own reader, so the request's read position is left untouched.
  ParcelReader remaining(request);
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
