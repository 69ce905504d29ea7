#include "quorvel/utils/ref_base.h"

namespace quorvel {

void RefBase::incStrong() const {
  // Taking a reference needs no ordering: the caller already holds one.
  strongCount_.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::decStrong() const {
  // Release publishes this thread's writes to the object; the acquire fence
  // makes every other thread's writes visible before the object is destroyed.
  if (strongCount_.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    delete this;
  }
}

int32_t RefBase::strongCount() const { return strongCount_.load(std::memory_order_relaxed); }

}  // namespace quorvel
