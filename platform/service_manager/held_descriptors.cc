/*
 * Counts descriptors per user and in total. DescriptorAccount refuses a charge that would pass
 * either limit, and DescriptorCharge gives its count back when reset, reassigned or destroyed, so
 * a split or moved charge releases each descriptor once.
 */
#include "service_manager/held_descriptors.h"

#include <algorithm>

namespace quorvel::manager {

bool DescriptorAccount::charge(uid_t uid, size_t count) {
  if (count == 0) return true;
  if (held_ + count > total_) return false;
  // operator[] inserts a zero entry for a new uid; a refused charge erases it again, so byUid_
  // holds no entry for a user with none.
  size_t& ofUid = byUid_[uid];
  if (uid != 0 && ofUid + count > perUid_) {
    if (ofUid == 0) byUid_.erase(uid);
    return false;
  }
  ofUid += count;
  held_ += count;
  return true;
}

void DescriptorAccount::release(uid_t uid, size_t count) {
  if (count == 0) return;
  const auto found = byUid_.find(uid);
  if (found == byUid_.end()) return;
  // Releasing more than uid holds gives back only what it holds, so held_ never underflows.
  const size_t released = std::min(count, found->second);
  held_ -= released;
  if ((found->second -= released) == 0) byUid_.erase(found);
}

std::string DescriptorAccount::refusalReason(uid_t uid) const {
  return "its user holds " + std::to_string(heldBy(uid)) + " in the daemon, its quota is " +
         std::to_string(perUid_) + " (" + std::to_string(held_) + " held in all)";
}

size_t DescriptorAccount::heldBy(uid_t uid) const {
  const auto found = byUid_.find(uid);
  return found == byUid_.end() ? 0 : found->second;
}

DescriptorCharge& DescriptorCharge::operator=(DescriptorCharge&& other) noexcept {
  if (this == &other) return *this;
  reset();
  account_ = other.account_;
  uid_ = other.uid_;
  // The moved-from charge keeps account and uid but holds 0, so its later reset releases nothing.
  count_ = std::exchange(other.count_, 0);
  return *this;
}

DescriptorCharge DescriptorCharge::split(size_t count) {
  const size_t moved = std::min(count, count_);
  count_ -= moved;
  return DescriptorCharge(account_, uid_, moved);
}

void DescriptorCharge::reset() {
  if (account_ != nullptr) account_->release(uid_, count_);
  count_ = 0;
}

}  // namespace quorvel::manager
