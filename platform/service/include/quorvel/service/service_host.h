// The service side of the runtime: a process implements objects by deriving
// from ServiceObject, registers them by name through a ServiceHost, and
// serves transactions until stopped.
//
//   class Greeter : public quorvel::ServiceObject {
//    public:
//     Greeter() : ServiceObject(quorvel::String16("demo.IGreeter")) {}
//     quorvel::StatusCode handleInvoke(uint32_t code, const quorvel::Parcel& request,
//                                      quorvel::Parcel* reply, uint32_t flags) override {
//       if (code != 1) return quorvel::kUnknownTransaction;
//       return reply->writeString16(quorvel::String16("hello"));
//     }
//   };
//
//   std::unique_ptr<quorvel::ServiceHost> host;
//   if (quorvel::ServiceHost::connect(quorvel::serviceManagerPath(), &host) != quorvel::kOk) ...
//   if (host->registerService(quorvel::String16("greeter"), quorvel::makeStrong<Greeter>()) ...
//   return host->serve() == quorvel::kOk ? 0 : 1;
//
// A ServiceHost is single-threaded: handlers run one at a time on the thread
// that called serve(). stop() alone may be called from a signal handler.
#pragma once

#include <cstdint>
#include <memory>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/ref_base.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"
#include "quorvel/utils/strong_pointer.h"
#include "quorvel/utils/export.h"

namespace quorvel {

class QUORVEL_EXPORT ServiceObject : public RefBase {
 public:
  explicit ServiceObject(String16 interfaceToken) : interfaceToken_(std::move(interfaceToken)) {}

  const String16& interfaceToken() const { return interfaceToken_; }

  // Handles every transaction except the interface query. The status is
  // passed back to the caller; the reply travels with it either way.
  virtual StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags) = 0;

  // Answers the interface query (kQueryInterfaceCode): by default the token as
  // one 16-bit string item.
  virtual StatusCode answerInterfaceQuery(const Parcel& request, Parcel* reply, uint32_t flags);

 private:
  String16 interfaceToken_;
};

class QUORVEL_EXPORT ServiceHost {
 public:
  // Connects to the manager at socketPath. kDeadObject when nothing answers.
  [[nodiscard]] static StatusCode connect(const char* socketPath,
                                          std::unique_ptr<ServiceHost>* host);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Registers object under name; one object may be registered under several
  // names. Returns the manager's answer: kOk, kBadValue for an invalid name,
  // kPermissionDenied when another user's live service holds the name,
  // kLimitReached when this connection holds too many names.
  [[nodiscard]] StatusCode registerService(const String16& name, const sp<ServiceObject>& object);

  // Serves transactions until stop() is called (returns kOk) or the manager
  // closes the connection (returns kDeadObject).
  [[nodiscard]] StatusCode serve();

  // Makes serve() return soon; async-signal-safe.
  void stop();

 private:
  struct Impl;
  explicit ServiceHost(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
