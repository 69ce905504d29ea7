// RefBase: the base of every object shared through strong references (sp<T>).
// The count lives in the object; it is deleted when the last strong reference
// is dropped. Counting is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include "quorvel/utils/export.h"

namespace quorvel {

class QUORVEL_EXPORT RefBase {
 public:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  void incStrong() const;
  // Deletes the object when this drops the last strong reference.
  void decStrong() const;
  int32_t strongCount() const;

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;

 private:
  mutable std::atomic<int32_t> strongCount_{0};
};

}  // namespace quorvel
