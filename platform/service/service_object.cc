#include <unistd.h>

#include <atomic>

#include "quorvel/service/service_host.h"
#include "service/calling_identity.h"

namespace quorvel {
namespace {

// Per thread: a handler only ever sees the caller of its own transaction.
thread_local CallerIdentity currentCaller = kUnknownCaller;

std::atomic<uint64_t> lastObjectId{0};

}  // namespace

ServiceObject::ServiceObject(String16 interfaceToken)
    : interfaceToken_(std::move(interfaceToken)), id_(++lastObjectId) {}

StatusCode ServiceObject::invoke(uint32_t code, const Parcel& request, Parcel* reply,
                                 uint32_t flags) {
  if (reply == &request) {
    // The reply is emptied before the call runs: one parcel passed as both
    // gives the object a copy of what it held.
    const Parcel held(request);
    return invoke(code, held, reply, flags);
  }
  // A one-way call runs here at once like any other; only its reply is dropped.
  const bool oneWay = (flags & kOneWayCall) != 0;
  if (reply != nullptr) *reply = Parcel();
  Parcel scratch;
  Parcel* target = reply != nullptr && !oneWay ? reply : &scratch;
  const StatusCode status = answerRemoteCall(code, request, target, flags,
                                             CallerIdentity{::getuid(), ::getgid(), ::getpid()});
  return oneWay ? kOk : status;
}

StatusCode ServiceObject::answerRemoteCall(uint32_t code, const Parcel& request, Parcel* reply,
                                           uint32_t flags, const CallerIdentity& caller) {
  const CallingIdentityScope scope(caller);
  if (code == kQueryInterfaceCode) return answerInterfaceQuery(request, reply, flags);
  return handleInvoke(code, request, reply, flags);
}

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
