// Vector<T>: an ordered sequence returned by value from platform operations.
// Not thread-safe for concurrent mutation.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvel {

template <typename T>
class Vector {
 public:
  Vector() = default;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The item at index; index must be below size().
  const T& operator[](size_t index) const { return items_[index]; }
  const T& itemAt(size_t index) const { return items_[index]; }

  void add(T item) { items_.push_back(std::move(item)); }
  void reserve(size_t count) { items_.reserve(count); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

}  // namespace quorvel
