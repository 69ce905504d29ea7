// DeathLog: a death watcher for tests that writes down each notice as
// "HANDLE:REASON" (the reason as its number), in the order they came.
#pragma once

#include <string>
#include <vector>

#include "quorvel/ipc/ibinder.h"

namespace quorvel::testing {

class DeathLog : public DeathWatcher {
 public:
  void objectDied(const sp<IBinder>& object, DeathReason reason) override {
    deaths.push_back(std::to_string(object->handle()) + ":" +
                     std::to_string(static_cast<int>(reason)));
  }
  std::vector<std::string> deaths;
};

}  // namespace quorvel::testing
