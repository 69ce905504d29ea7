// FlatU64Map: a hash map from non-zero 64-bit keys (handles, object ids,
// connections, serials) to small values, kept in one array with open
// addressing, so an entry costs about its own size and no allocation: the
// daemon's object table holds one per reference, and calls in flight come
// and go by the hundred thousand a second, where a node-based map would pay
// an allocation and a bucket for each. Key 0 marks a free slot. Pointers to
// values last until the next insertion or erasure; objects that must stay
// put are held by unique_ptr (see findOwned). Not thread-safe.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel {

template <typename Value>
class FlatU64Map {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Value* find(uint64_t key) {
    const size_t slot = slotOf(key);
    return slot == kMissing ? nullptr : &slots_[slot].value;
  }
  const Value* find(uint64_t key) const {
    const size_t slot = slotOf(key);
    return slot == kMissing ? nullptr : &slots_[slot].value;
  }

  // The key's value, made as Value{} when absent (then *added is true).
  Value& findOrAdd(uint64_t key, bool* added = nullptr) {
    if ((size_ + 1) * 8 > slots_.size() * 7) rehash(slots_.empty() ? 8 : slots_.size() * 2);
    const size_t mask = slots_.size() - 1;
    size_t slot = home(key);
    while (slots_[slot].key != 0 && slots_[slot].key != key) slot = (slot + 1) & mask;
    const bool fresh = slots_[slot].key == 0;
    if (fresh) {
      slots_[slot] = Slot{key, Value{}};
      ++size_;
    }
    if (added != nullptr) *added = fresh;
    return slots_[slot].value;
  }

  // False when the key was absent.
  bool erase(uint64_t key) {
    size_t hole = slotOf(key);
    if (hole == kMissing) return false;
    // Entries after the hole that probed past it move back into it, so every
    // probe still ends at the first free slot.
    const size_t mask = slots_.size() - 1;
    for (size_t next = (hole + 1) & mask; slots_[next].key != 0; next = (next + 1) & mask) {
      const size_t wanted = home(slots_[next].key);
      const bool wantsHoleOrBefore =
          next > hole ? (wanted <= hole || wanted > next) : (wanted <= hole && wanted > next);
      if (wantsHoleOrBefore) {
        slots_[hole] = std::move(slots_[next]);
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Slot& slot : slots_) {
      if (slot.key != 0) visit(slot.key, slot.value);
    }
  }
  std::vector<uint64_t> keys() const {
    std::vector<uint64_t> all;
    all.reserve(size_);
    forEach([&](uint64_t key, const Value&) { all.push_back(key); });
    return all;
  }

  // Forgets every entry; the table keeps its room.
  void clear() {
    for (Slot& slot : slots_) slot = Slot{};
    size_ = 0;
  }

  // After a burst: a table left mostly empty gives its memory back, all of
  // it once empty, or down to keptSlots (rounded up to a power of two) for a
  // table whose size swings with every batch, which would otherwise shrink
  // and grow again each time.
  void shrinkIfSparse(size_t keptSlots = 0) {
    keptSlots = keptSlots == 0 ? 0 : std::bit_ceil(keptSlots);
    if (slots_.size() <= std::max<size_t>(16, keptSlots) || size_ * 4 >= slots_.size()) return;
    size_t capacity = std::max<size_t>(8, keptSlots);
    while (size_ * 8 > capacity * 7 / 2) capacity *= 2;
    rehash(size_ == 0 && keptSlots == 0 ? 0 : capacity);
  }
  // Slots allocated, used or not.
  size_t slotCount() const { return slots_.size(); }

 private:
  struct Slot {
    uint64_t key = 0;
    Value value{};
  };
  static constexpr size_t kMissing = SIZE_MAX;

  size_t home(uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<size_t>(key) & (slots_.size() - 1);
  }
  size_t slotOf(uint64_t key) const {
    if (key == 0 || slots_.empty()) return kMissing;
    const size_t mask = slots_.size() - 1;
    for (size_t slot = home(key);; slot = (slot + 1) & mask) {
      if (slots_[slot].key == key) return slot;
      if (slots_[slot].key == 0) return kMissing;
    }
  }
  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(capacity);
    size_ = 0;
    for (Slot& slot : old) {
      if (slot.key != 0) findOrAdd(slot.key) = std::move(slot.value);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// For a table of objects held by unique_ptr: the object under key, or null.
template <typename Object>
Object* findOwned(const FlatU64Map<std::unique_ptr<Object>>& table, uint64_t key) {
  const std::unique_ptr<Object>* found = table.find(key);
  return found != nullptr ? found->get() : nullptr;
}

}  // namespace quorvel
