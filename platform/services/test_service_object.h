// TestServiceObject: the object quorvel-test-service registers under each of
// its names. It records every transaction in the log before answering, then
// answers as its TestBehaviour says: the interface query with the token (or
// the --fail-query status), after the query delay or never, every other transaction after the
// delay, by hanging, by exiting, or with the echo, the reply items or a failure status. Borrows the
// behaviour and the log, which outlive it. Single-threaded.
//
// Four codes exercise objects instead, whatever the behaviour (after the
// log line and the delay):
//   kMakeObjectCode     answers with a new object of its own, which answers as
//                       this one does, is logged as NAME#N, and logs
//                       "NAME#N: no references left" once nobody holds it
//   kCallBackCode       request: object, i32 code, items: calls the object with
//                       the code and the items; answers i32 its status, then
//                       its reply's items
//   kHoldObjectsCode    keeps every object of the request until kDropObjectsCode
//   kDropObjectsCode    lets them go
// and three descriptors (after the interface token, if the request has one):
//   kPipeCode           request: s16 text; answers with the read end of a
//                       pipe that holds the text's UTF-8 bytes and is closed
//   kReadDescriptorCode request: a descriptor; answers s16 with what could be
//                       read from it at once (at most 64 KiB, as UTF-8)
//   kBlobCode           request: i32 count; answers a blob of count bytes,
//                       byte i being i % 251
#pragma once

#include <string>
#include <vector>

#include "quorvel/service/service_host.h"
#include "services/test_service_options.h"
#include "services/transaction_log.h"

namespace quorvel::services {

inline constexpr uint32_t kMakeObjectCode = 0x4F424A01;
inline constexpr uint32_t kCallBackCode = 0x4F424A02;
inline constexpr uint32_t kHoldObjectsCode = 0x4F424A03;
inline constexpr uint32_t kDropObjectsCode = 0x4F424A04;
inline constexpr uint32_t kPipeCode = 0x46445001;
inline constexpr uint32_t kReadDescriptorCode = 0x46445002;
inline constexpr uint32_t kBlobCode = 0x46445003;

class TestServiceObject : public ServiceObject {
 public:
  TestServiceObject(std::string name, const TestBehaviour& behaviour, TransactionLog& log)
      : ServiceObject(String16(behaviour.token.c_str())),
        name_(std::move(name)),
        behaviour_(behaviour),
        log_(log) {}

  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t flags) override;
  StatusCode answerInterfaceQuery(const Parcel& request, Parcel* reply, uint32_t flags) override;
  void remoteReferencesGone() override;

 private:
  void waitAsConfigured() const;
  StatusCode composeReply(const Parcel& request, Parcel* reply) const;
  // The object codes above; false for any other code.
  bool answerObjectCode(uint32_t code, const Parcel& request, Parcel* reply, StatusCode* status);
  // The descriptor codes above; false for any other code.
  static bool answerDescriptorCode(uint32_t code, const Parcel& request, Parcel* reply,
                                   StatusCode* status);

  std::string name_;
  int objectsMade_ = 0;
  std::vector<sp<IBinder>> held_;
  const TestBehaviour& behaviour_;
  TransactionLog& log_;
};

// Bytes that no parcel decoder accepts, appended for --malformed-reply.
void appendDamage(Parcel* reply);

}  // namespace quorvel::services
