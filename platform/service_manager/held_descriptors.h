// Descriptors passing through the daemon, from the read that brought them
// to the write that hands them on, each counted against the user who sent
// it until it is queued for its receiver, then against the receiver's user
// until written. A user past its quota, or a daemon past its total, takes no
// more: so no user can run the daemon out of descriptors for everyone else.
// Root has no quota of its own but counts toward the total. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace quorvel::manager {

class DescriptorAccount {
 public:
  DescriptorAccount(size_t perUid, size_t total) : perUid_(perUid), total_(total) {}

  // Counts count more descriptors for uid; false, counting nothing, when
  // that would take it past its quota or the daemon past its total.
  [[nodiscard]] bool charge(uid_t uid, size_t count);
  void release(uid_t uid, size_t count);

  size_t heldBy(uid_t uid) const;
  size_t held() const { return held_; }
  size_t quotaPerUid() const { return perUid_; }
  // Why a charge for uid was refused, for the log: what it holds against
  // its quota and the daemon's total.
  std::string refusalReason(uid_t uid) const;

 private:
  size_t perUid_;
  size_t total_;
  size_t held_ = 0;
  std::unordered_map<uid_t, size_t> byUid_;  // no entry for none
};

// A number of descriptors counted for one user; given back when it goes.
class DescriptorCharge {
 public:
  DescriptorCharge() = default;
  DescriptorCharge(DescriptorAccount* account, uid_t uid, size_t count)
      : account_(account), uid_(uid), count_(count) {}
  DescriptorCharge(DescriptorCharge&& other) noexcept
      : account_(other.account_), uid_(other.uid_), count_(std::exchange(other.count_, 0)) {}
  DescriptorCharge& operator=(DescriptorCharge&& other) noexcept;
  DescriptorCharge(const DescriptorCharge&) = delete;
  DescriptorCharge& operator=(const DescriptorCharge&) = delete;
  ~DescriptorCharge() { reset(); }

  size_t count() const { return count_; }
  // Takes on count more, already charged to the same user.
  void grow(size_t count) { count_ += count; }
  // Moves count of this charge (at most all of it) into a charge of its own.
  DescriptorCharge split(size_t count);
  void reset();

 private:
  DescriptorAccount* account_ = nullptr;
  uid_t uid_ = 0;
  size_t count_ = 0;
};

// A frame's descriptors as the daemon holds them, with their charge.
struct HeldDescriptors {
  std::vector<UniqueFd> descriptors;
  DescriptorCharge charge;

  bool empty() const { return descriptors.empty(); }
  size_t size() const { return descriptors.size(); }
  // Closes them and gives back their charge.
  void clear() {
    descriptors.clear();
    charge.reset();
  }
};

}  // namespace quorvel::manager
