#include "quorvel/service/service_host.h"
#include "service/calling_identity.h"

namespace quorvel {
namespace {

// Per thread: a handler only ever sees the caller of its own transaction.
thread_local CallerIdentity currentCaller = kUnknownCaller;

}  // namespace

CallingIdentityScope::CallingIdentityScope(const CallerIdentity& caller)
    : previous_(currentCaller) {
  currentCaller = caller;
}

CallingIdentityScope::~CallingIdentityScope() { currentCaller = previous_; }

CallerIdentity ServiceObject::callingIdentity() { return currentCaller; }

StatusCode ServiceObject::answerInterfaceQuery(const Parcel& /*request*/, Parcel* reply,
                                               uint32_t /*flags*/) {
  return reply->writeString16(interfaceToken_);
}

}  // namespace quorvel
