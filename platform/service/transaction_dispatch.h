// Answering one transaction the manager forwarded: decode the kTransaction
// frame, run the addressed object's handler, and build the kTransactionReply
// frame that carries its status and reply back. Used by ServiceHost; runs the
// handler on the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "quorvel/service/service_host.h"
#include "wire/frame_channel.h"

namespace quorvel {

using ObjectTable = std::map<uint64_t, sp<ServiceObject>>;

// The reply frame for a kTransaction frame (with the transaction's serial).
// A frame that cannot be read is answered kMalformedMessage, an unknown
// object id kDeadObject, and a reply over the parcel limit kMessageTooLarge
// with an empty parcel; none of these reach a handler.
std::vector<uint8_t> answerTransaction(const Frame& transaction, const ObjectTable& objects);

// The reply frame for a transaction refused without running a handler.
std::vector<uint8_t> refuseTransaction(uint32_t serial, StatusCode status);

}  // namespace quorvel
