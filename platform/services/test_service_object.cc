/*
 * Implements the test service object. Every transaction is first written to the transaction log;
 * then the configured delay, hang or exit is applied, and only then is the request answered.
 * handleInvoke tries the object codes, then the descriptor codes. Any other code gets the
 * behaviour's reply items or an echo of the request, with damage added when the behaviour asks for
 * it. The interface query has its own delay, hang and failure settings before it falls back to the
 * base class. Objects made through kMakeObjectCode share the same behaviour and log by reference,
 * and held_ keeps references to objects until they are dropped.
 */
#include "services/test_service_object.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/utils/unicode.h"
#include "services/echo_service.h"

namespace quorvel::services {
namespace {

void sleepMilliseconds(uint32_t milliseconds) {
  // The delay is split into seconds and nanoseconds: 2500 ms becomes {2, 500000000}.
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  // When a signal interrupts nanosleep, it stores the time still left in left, so the loop sleeps
  // only for the remainder.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A pipe whose read end, holding bytes and then the end of the stream, is
// written into reply.
StatusCode writePipeHolding(const std::string& bytes, Parcel* reply) {
  int ends[2];
  // O_CLOEXEC keeps both ends from passing to any program this process executes.
  if (::pipe2(ends, O_CLOEXEC) != 0) return kLimitReached;
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // A pipe holds 64 KiB before a write would wait for a reader.
  if (bytes.size() > 64 * 1024) return kMessageTooLarge;
  for (size_t written = 0; written < bytes.size();) {
    const ssize_t n = retryOnInterrupt(
        [&] { return ::write(writeEnd.get(), bytes.data() + written, bytes.size() - written); });
    // A partial write advances written and the loop writes the rest; a zero or failed write gives
    // kBadValue.
    if (n <= 0) return kBadValue;
    written += static_cast<size_t>(n);
  }
  // The write end is closed before replying so that a reader sees the end of the stream after the
  // bytes.
  writeEnd.reset();
  return reply->writeFileDescriptor(readEnd.get());
}

// What fd has to read now, without waiting: at most 64 KiB.
std::u16string readAvailable(int fd) {
  std::string bytes;
  char buffer[4096];
  // A zero timeout makes poll only test readiness, so reading stops as soon as nothing is waiting.
  pollfd ready{fd, POLLIN, 0};
  while (bytes.size() < 64 * 1024 && retryOnInterrupt([&] { return ::poll(&ready, 1, 0); }) == 1 &&
         (ready.revents & POLLIN) != 0) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof(buffer)); });
    // A read that returns 0 (end of stream) or fails ends the loop with whatever was gathered.
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  // The gathered bytes are decoded as UTF-8 into UTF-16, ready for the s16 reply.
  return decodeUtf8(bytes.data(), bytes.size());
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
  // The whole encoded reply is copied, extended and decoded back into reply, so the damage comes
  // after every item written so far.
  std::vector<uint8_t> bytes = reply->encoded();
  bytes.insert(bytes.end(), damage, damage + sizeof(damage));
  (void)reply->decode(bytes.data(), bytes.size());  // kMalformedMessage, as intended
}

StatusCode TestServiceObject::answerInterfaceQuery(const Parcel& request, Parcel* reply,
                                                   uint32_t flags) {
  // The transaction is logged before any delay or hang, so a test sees the query even if it is
  // never answered.
  log_.record(transactionLogLine(name_, kQueryInterfaceCode, flags, callingIdentity().uid,
                                 callingIdentity().pid, request.toString()));
  if (behaviour_.queryDelayMs > 0) sleepMilliseconds(behaviour_.queryDelayMs);
  if (behaviour_.hangQuery) hangForever();
  // With failQuery set, the configured status is returned and no interface answer is written.
  if (behaviour_.failQuery) return behaviour_.queryStatus;
  return ServiceObject::answerInterfaceQuery(request, reply, flags);
}

StatusCode TestServiceObject::handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                                           uint32_t flags) {
  log_.record(transactionLogLine(name_, code, flags, callingIdentity().uid, callingIdentity().pid,
                                 request.toString()));
  // _exit skips destructors and atexit handlers, so nothing is flushed and the pid file is not
  // withdrawn.
  if (behaviour_.exitOnCall) ::_exit(1);  // no clean-up, no reply: what a crash looks like
  // The wait comes before the special codes are looked at, so they are delayed or hung like any
  // other transaction.
  waitAsConfigured();
  StatusCode status = kOk;
  // Object codes are tried before descriptor codes. A code either one claims returns its own
  // status and skips composeReply and the damage.
  if (answerObjectCode(code, request, reply, &status) ||
      answerDescriptorCode(code, request, reply, &status)) {
    return status;
  }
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
      // A null object fails here too, as does a missing or mistyped code.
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
      // Objects are read until the request runs out. A non-object item makes the answer kBadValue,
      // but objects read before it stay held.
      for (sp<IBinder> object; in.nextItemType() != ItemType::kNone;) {
        if (in.readStrongBinder(&object) != kOk) {
          *status = kBadValue;
          return true;
        }
        // Null references are skipped rather than held.
        if (object != nullptr) held_.push_back(object);
      }
      *status = kOk;
      return true;
    case kDropObjectsCode:
      // This drops this object's reference to every held object at once.
      held_.clear();
      *status = kOk;
      return true;
    default:
      return false;
  }
}

bool TestServiceObject::answerDescriptorCode(uint32_t code, const Parcel& request, Parcel* reply,
                                             StatusCode* status) {
  ParcelReader in(request);
  // A request from tolvane starts with the interface token.
  if (String16 token; in.nextItemType() == ItemType::kInterfaceToken) {
    (void)in.readInterfaceToken(&token);
  }
  switch (code) {
    case kPipeCode: {
      String16 text;
      *status = in.readString16(&text);
      std::string bytes;
      appendUtf16AsUtf8(text.units().data(), text.size(), &bytes);
      if (*status == kOk) *status = writePipeHolding(bytes, reply);
      return true;
    }
    case kReadDescriptorCode: {
      int fd = -1;
      *status = in.readFileDescriptor(&fd);
      if (*status == kOk) *status = reply->writeString16(String16(readAvailable(fd)));
      return true;
    }
    case kBlobCode: {
      int32_t count = 0;
      *status = in.readInt32(&count);
      // A negative count is refused instead of being converted to a huge size.
      if (*status == kOk && count < 0) *status = kBadValue;
      if (*status != kOk) return true;
      std::vector<uint8_t> bytes(static_cast<size_t>(count));
      // The bytes run 0 to 250 and then start again at index 251; for example, index 300 holds 49.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
      *status = reply->writeBlob(bytes.data(), bytes.size());
      return true;
    }
    default:
      return false;
  }
}

void TestServiceObject::waitAsConfigured() const {
  // The delay comes first, so with both a delay and a hang set the object sleeps and then hangs.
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
  // On failure, failStatus is returned after any reply items have already been appended.
  return behaviour_.fail ? behaviour_.failStatus : kOk;
}

}  // namespace quorvel::services
