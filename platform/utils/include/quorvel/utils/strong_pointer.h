// sp<T>: a strong reference to a RefBase-derived object. Copying takes a
// reference, destruction or clear() drops it. May be null. A single sp must not
// be written from two threads at once; distinct sps to one object may.
#pragma once

#include <cstddef>
#include <utility>

namespace quorvel {

template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null converts implicitly
  explicit sp(T* object) : object_(object) { retain(); }
  sp(const sp& other) : object_(other.object_) { retain(); }
  sp(sp&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) : object_(other.get()) {  // NOLINT: upcast, like a raw pointer
    retain();
  }
  ~sp() { release(); }

  sp& operator=(const sp& other) {
    sp(other).swap(*this);
    return *this;
  }
  sp& operator=(sp&& other) noexcept {
    sp(std::move(other)).swap(*this);
    return *this;
  }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  void clear() {
    release();
    object_ = nullptr;
  }
  void swap(sp& other) noexcept { std::swap(object_, other.object_); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  friend bool operator==(const sp& a, std::nullptr_t) { return a.object_ == nullptr; }
  template <typename U>
  friend bool operator==(const sp& a, const sp<U>& b) {
    return a.get() == b.get();
  }

 private:
  void retain() {
    if (object_ != nullptr) object_->incStrong();
  }
  void release() {
    if (object_ != nullptr) object_->decStrong();
  }

  T* object_ = nullptr;
};

// Constructs a T and wraps it in a strong reference in one step.
template <typename T, typename... Args>
sp<T> makeStrong(Args&&... args) {
  return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace quorvel
