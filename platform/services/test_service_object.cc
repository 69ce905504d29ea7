#include "services/test_service_object.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel_reader.h"
#include "services/echo_service.h"

namespace quorvel::services {
namespace {

void sleepMilliseconds(uint32_t milliseconds) {
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void hangForever() {
  for (;;) ::pause();  // only a signal that ends the process gets it out of here
}

}  // namespace

void appendDamage(Parcel* reply) {
  // 0xFF is no item type, so decoding stops at the first of these bytes. The
  // reply's items are decoded again with the damage behind them: a parcel
  // keeps the bytes it could not read.
  const uint8_t damage[] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> bytes = reply->encoded();
  bytes.insert(bytes.end(), damage, damage + sizeof(damage));
  (void)reply->decode(bytes.data(), bytes.size());  // kMalformedMessage, as intended
}

StatusCode TestServiceObject::answerInterfaceQuery(const Parcel& request, Parcel* reply,
                                                   uint32_t flags) {
  log_.record(transactionLogLine(name_, kQueryInterfaceCode, flags, callingIdentity().uid,
                                 callingIdentity().pid, request.toString()));
  if (behaviour_.queryDelayMs > 0) sleepMilliseconds(behaviour_.queryDelayMs);
  if (behaviour_.hangQuery) hangForever();
  if (behaviour_.failQuery) return behaviour_.queryStatus;
  return ServiceObject::answerInterfaceQuery(request, reply, flags);
}

StatusCode TestServiceObject::handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                                           uint32_t flags) {
  log_.record(transactionLogLine(name_, code, flags, callingIdentity().uid, callingIdentity().pid,
                                 request.toString()));
  if (behaviour_.exitOnCall) ::_exit(1);  // no clean-up, no reply: what a crash looks like
  waitAsConfigured();
  StatusCode status = kOk;
  if (answerObjectCode(code, request, reply, &status)) return status;
  status = composeReply(request, reply);
  if (behaviour_.malformedReply) appendDamage(reply);
  return status;
}

void TestServiceObject::remoteReferencesGone() { log_.record(name_ + ": no references left"); }

bool TestServiceObject::answerObjectCode(uint32_t code, const Parcel& request, Parcel* reply,
                                         StatusCode* status) {
  ParcelReader in(request);
  switch (code) {
    case kMakeObjectCode:
      *status = reply->writeStrongBinder(makeStrong<TestServiceObject>(
          name_ + "#" + std::to_string(++objectsMade_), behaviour_, log_));
      return true;
    case kCallBackCode: {
      sp<IBinder> target;
      int32_t targetCode = 0;
      if (in.readStrongBinder(&target) != kOk || target == nullptr ||
          in.readInt32(&targetCode) != kOk) {
        *status = kBadValue;
        return true;
      }
      Parcel items;
      Parcel answer;
      (void)items.appendRemainingItems(in);
      const StatusCode called =
          target->invoke(static_cast<uint32_t>(targetCode), items, &answer, 0);
      *status = reply->writeInt32(called);
      if (*status == kOk) *status = reply->appendRemainingItems(answer);
      return true;
    }
    case kHoldObjectsCode:
      for (sp<IBinder> object; in.nextItemType() != ItemType::kNone;) {
        if (in.readStrongBinder(&object) != kOk) {
          *status = kBadValue;
          return true;
        }
        if (object != nullptr) held_.push_back(object);
      }
      *status = kOk;
      return true;
    case kDropObjectsCode:
      held_.clear();
      *status = kOk;
      return true;
    default:
      return false;
  }
}

void TestServiceObject::waitAsConfigured() const {
  if (behaviour_.delayMs > 0) sleepMilliseconds(behaviour_.delayMs);
  if (behaviour_.hang) hangForever();
}

StatusCode TestServiceObject::composeReply(const Parcel& request, Parcel* reply) const {
  if (behaviour_.useReplyItems) {
    const StatusCode appended = reply->appendRemainingItems(behaviour_.replyItems);
    if (appended != kOk) return appended;
  } else if (!behaviour_.fail) {
    const StatusCode echoed = echoItemsAfterToken(request, reply);
    if (echoed != kOk) return echoed;
  }
  return behaviour_.fail ? behaviour_.failStatus : kOk;
}

}  // namespace quorvel::services
