#pragma once
// A value that one thread (the library queue) writes and any thread may read,
// under a small lock of its own that is never held while calling out:
//  - get() returns a copy, read(f) returns what f makes of the value;
//  - set() replaces the value (the old one is destroyed after the lock is
//    released);
//  - edit(f) changes the value in place. `f` runs under the lock: it must be
//    short and must not call out (no completions, notifications or locks).
#include <mutex>
#include <utility>

#include "dizodi/core/library_mutex.h"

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

  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // `value` (the old content) is destroyed here, outside the lock.
  }

  template <class F>
  void edit(F&& change) {
    std::lock_guard lock(mutex_);
    std::forward<F>(change)(value_);
  }

 private:
  mutable dizodi::detail::LibraryMutex mutex_;
  T value_{};
};

}  // namespace dizodi::detail
