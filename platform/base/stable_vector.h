// StableVector<T>: an append-only sequence whose elements never move. It
// grows by chunks of kChunk elements, so appending costs one allocation per
// chunk rather than one per element (as std::deque does for elements larger
// than its fixed block) and no element is moved when it grows.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quorvel {

template <typename T, size_t kChunk = 32>
class StableVector {
 public:
  StableVector() = default;
  StableVector(const StableVector&) = delete;
  StableVector& operator=(const StableVector&) = delete;
  ~StableVector() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t index) { return *slot(index); }
  const T& operator[](size_t index) const { return *slot(index); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == chunks_.size() * kChunk)
      chunks_.push_back(std::make_unique_for_overwrite<Chunk>());
    T* made = ::new (raw(size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *made;
  }

  void clear() {
    for (size_t index = size_; index > 0; --index) slot(index - 1)->~T();
    size_ = 0;
    chunks_.clear();
  }

  template <typename Fn>
  void forEach(Fn&& fn) {
    for (size_t index = 0; index < size_; ++index) fn(*slot(index));
  }

 private:
  // Storage only: an element is constructed when it is appended.
  struct Chunk {
    alignas(T) std::byte bytes[sizeof(T) * kChunk];
  };

  void* raw(size_t index) const {
    return chunks_[index / kChunk]->bytes + sizeof(T) * (index % kChunk);
  }
  T* slot(size_t index) const { return std::launder(static_cast<T*>(raw(index))); }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

}  // namespace quorvel
