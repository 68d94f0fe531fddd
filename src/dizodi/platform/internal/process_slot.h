#pragma once
// A replaceable process-wide object: made on first use, replaced by set() (an
// app or a test installing its own; null goes back to making one on next
// use). Thread-safe; the object replaced is released outside the lock.
#include <memory>
#include <mutex>
#include <utility>

#include "dizodi/core/library_mutex.h"

namespace dizodi::detail {

template <class T>
class ProcessSlot {
 public:
  template <class Make>
  std::shared_ptr<T> get(Make&& make) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = make();
    return value_;
  }

  // The object made or set so far; never makes one.
  std::shared_ptr<T> peek() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(std::shared_ptr<T> value) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
  }

 private:
  dizodi::detail::LibraryMutex mutex_;
  std::shared_ptr<T> value_;
};

// The slot of a type, never destroyed (objects in it may be used from static
// destructors and other threads until the process ends).
template <class T>
ProcessSlot<T>& processSlot() {
  static auto* slot = new ProcessSlot<T>();
  return *slot;
}

}  // namespace dizodi::detail
