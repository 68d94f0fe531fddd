/*
 * Passes a fault text to the one process-wide handler, or to standard error while none is
 * installed.
 */
#include "support/support_failure.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace dizodi::test {
namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const std::string&)>& handlerSlot() {
  static std::function<void(const std::string&)> handler;
  return handler;
}

}  // namespace

void reportSupportFailure(const std::string& what) {
  std::function<void(const std::string&)> handler;
  {
    // The handler is copied and runs after the lock is released, so it may itself call either
    // function without deadlock.
    std::lock_guard lock(handlerMutex());
    handler = handlerSlot();
  }
  if (handler) {
    handler(what);
  } else {
    std::cerr << what << '\n';
  }
}

void setSupportFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(handlerMutex());
  handlerSlot() = std::move(handler);
}

}  // namespace dizodi::test
