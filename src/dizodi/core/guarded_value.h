#pragma once
// A value that one thread (the library queue) writes and any thread may read:
// readers get a copy taken under a small lock; no lock is held while calling
// out.
#include <mutex>
#include <utility>

namespace dizodi::detail {

template <class T>
class GuardedValue {
 public:
  GuardedValue() = default;
  explicit GuardedValue(T value) : value_(std::move(value)) {}
  GuardedValue(const GuardedValue&) = delete;
  GuardedValue& operator=(const GuardedValue&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // `value` (the old content) is destroyed here, outside the lock.
  }
  // Changes a copy and stores it back. Writers are serialised by the caller
  // (the library queue); readers meanwhile see the old value.
  template <class F>
  void modify(F&& change) {
    T copy = get();
    std::forward<F>(change)(copy);
    set(std::move(copy));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace dizodi::detail
