#pragma once
// Helpers for moving work onto the library queue.
#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "dizodi/platform/scheduler.h"

namespace dizodi::detail {

// Runs `task` now when called on the library queue, else posts it there.
inline void runOnLibraryQueue(std::function<void()> task) {
  auto queue = platform::libraryQueue();
  if (queue->isCurrent()) {
    task();
  } else {
    queue->post(std::move(task));
  }
}

// Wraps `callback` (taking Args) so that it runs on the library queue and at
// most once, whatever thread calls the wrapper and however often: for
// completions handed to code outside the library (an app's handler).
template <class... Args>
std::function<void(Args...)> onLibraryQueueOnce(std::type_identity_t<std::function<void(Args...)>> callback) {
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<std::function<void(Args...)>>(std::move(callback));
  return [called, shared](Args... args) {
    if (called->exchange(true)) return;
    runOnLibraryQueue([shared, ... args = std::move(args)]() mutable { (*shared)(std::move(args)...); });
  };
}

}  // namespace dizodi::detail
