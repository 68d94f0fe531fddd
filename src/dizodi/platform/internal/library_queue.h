#pragma once
// Helpers for moving work onto a queue: a service's library queue (the one in
// its service context), or the process's for the floors below the services.
#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/scheduler.h"

namespace dizodi::detail {

// Runs `task` now when called on `queue`, else posts it there.
inline void runOnQueue(platform::Scheduler& queue, std::function<void()> task) {
  if (queue.isCurrent()) {
    task();
  } else {
    queue.post(std::move(task));
  }
}

// Runs `task` now when called on the library queue, else posts it there.
inline void runOnLibraryQueue(std::function<void()> task) { runOnQueue(*platform::libraryQueue(), std::move(task)); }

// Wraps `callback` (taking Args) so that it runs on `queue` and at most once,
// whatever thread calls the wrapper and however often: for completions handed
// to code outside the library (an app's handler).
template <class... Args>
std::function<void(Args...)> onQueueOnce(std::shared_ptr<platform::Scheduler> queue,
                                         std::type_identity_t<std::function<void(Args...)>> callback) {
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<std::function<void(Args...)>>(std::move(callback));
  return [queue = std::move(queue), called, shared](Args... args) {
    dizodi::detail::checkNoLibraryLockHeld("a completion");
    if (called->exchange(true)) return;
    runOnQueue(*queue, [shared, ... args = std::move(args)]() mutable { (*shared)(std::move(args)...); });
  };
}

// The same on the library queue.
template <class... Args>
std::function<void(Args...)> onLibraryQueueOnce(std::type_identity_t<std::function<void(Args...)>> callback) {
  return onQueueOnce<Args...>(platform::libraryQueue(), std::move(callback));
}

}  // namespace dizodi::detail
