/*
 * Turns one forwarded transaction frame into the reply frame to send back. answerTransaction reads
 * the transaction fields and then the request parcel from the payload, and looks the object id up
 * in the caller's table. It runs the handler under the caller's credentials and encodes the status
 * and reply. Each failure before the handler short-circuits to refuseTransaction, whose frame
 * carries an empty parcel.
 */
#include "service/transaction_dispatch.h"

#include "quorvel/ipc/ibinder.h"
#include "service/calling_identity.h"

namespace quorvel {
namespace {

std::vector<uint8_t> replyFrame(uint32_t serial, StatusCode status, const Parcel& reply) {
  std::vector<uint8_t> frame;
  // The status and a parcel within the limit always fit one frame.
  (void)wire::FrameWriter(wire::FrameKind::kTransactionReply, serial)
      .i32(status)
      .parcel(reply)
      .finish(&frame);
  return frame;
}

StatusCode runHandler(ServiceObject& object, uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags, const wire::CallerCredentials& caller) {
  // The scope is built before the handler runs and destroyed when runHandler returns, so whatever
  // it sets spans the handler call and nothing after it.
  const CallingIdentityScope scope(CallerIdentity{static_cast<uid_t>(caller.uid),
                                                  static_cast<gid_t>(caller.gid),
                                                  static_cast<pid_t>(caller.pid)});
  if (code == kQueryInterfaceCode) return object.answerInterfaceQuery(request, reply, flags);
  return object.handleInvoke(code, request, reply, flags);
}

}  // namespace

std::vector<uint8_t> refuseTransaction(uint32_t serial, StatusCode status) {
  return replyFrame(serial, status, Parcel());
}

std::vector<uint8_t> answerTransaction(const Frame& transaction, const ObjectTable& objects) {
  const uint32_t serial = transaction.header.serial;
  wire::PayloadReader reader(transaction.payload.data(), transaction.payload.size());
  wire::TransactionFields fields;
  if (!wire::readTransactionFields(reader, &fields)) {
    return refuseTransaction(serial, kMalformedMessage);
  }
  Parcel request;
  if (request.decode(reader.rest(), reader.remaining()) != kOk) {
    return refuseTransaction(serial, kMalformedMessage);
  }
  const auto found = objects.find(fields.objectId);
  // The lookup comes after both decodes, so a garbled frame is reported as malformed even when its
  // object id is also unknown.
  if (found == objects.end()) return refuseTransaction(serial, kDeadObject);
  Parcel reply;
  const StatusCode status =
      runHandler(*found->second, fields.code, request, &reply, fields.flags, fields.caller);
  // The handler has already run at this point, so its effects stand; only its status and reply are
  // dropped.
  if (reply.encodedSize() > kMaxParcelBytes) return refuseTransaction(serial, kMessageTooLarge);
  return replyFrame(serial, status, reply);
}

}  // namespace quorvel
