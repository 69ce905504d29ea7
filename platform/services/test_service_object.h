// TestServiceObject: the object quorvel-test-service registers under each of
// its names. It records every transaction in the log before answering, then
// answers as its TestBehaviour says: the interface query with the token (or
// the --fail-query status), after the query delay or never, every other transaction after the
// delay, by hanging, by exiting, or with the echo, the reply items or a failure status. Borrows the
// behaviour and the log, which outlive it. Single-threaded.
#pragma once

#include <string>

#include "quorvel/service/service_host.h"
#include "services/test_service_options.h"
#include "services/transaction_log.h"

namespace quorvel::services {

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

 private:
  void waitAsConfigured() const;
  StatusCode composeReply(const Parcel& request, Parcel* reply) const;

  std::string name_;
  const TestBehaviour& behaviour_;
  TransactionLog& log_;
};

// Bytes that no parcel decoder accepts, appended for --malformed-reply.
void appendDamage(Parcel* reply);

}  // namespace quorvel::services
