// Makes a transaction's caller readable through ServiceObject::callingIdentity()
// for as long as its handler runs. Internal to the service library; each
// thread has its own current caller.
#pragma once

#include "quorvel/service/service_host.h"

namespace quorvel {

// Sets the calling thread's current caller for the scope's lifetime and puts
// back the previous one after.
class CallingIdentityScope {
 public:
  explicit CallingIdentityScope(const CallerIdentity& caller);
  ~CallingIdentityScope();
  CallingIdentityScope(const CallingIdentityScope&) = delete;
  CallingIdentityScope& operator=(const CallingIdentityScope&) = delete;

 private:
  CallerIdentity previous_;
};

}  // namespace quorvel
