#pragma once
// The authentication service: the facade's `auth`. It holds the app's handler
// and the declared method; its sign-in chain and token refresh are built on
// the REST client and the data cache.
#include <memory>
#include <mutex>

#include "dizodi/account/auth.h"

class KVXAuthServices {
 public:
  KVXAuthServices(std::shared_ptr<KVXiAuth> customAuth, KVXAuthMethod authMethod)
      : customAuth_(std::move(customAuth)), authMethod_(std::move(authMethod)) {}
  virtual ~KVXAuthServices() = default;

  // The handler (absent when the app declared a method without one).
  std::shared_ptr<KVXiAuth> customAuth() const {
    std::lock_guard lock(mutex_);
    return customAuth_;
  }
  KVXAuthMethod authMethod() const {
    std::lock_guard lock(mutex_);
    return authMethod_;
  }
  void setAuthMethod(KVXAuthMethod method) {
    std::lock_guard lock(mutex_);
    authMethod_ = std::move(method);
  }

  // The handler's answer for the declared method; false without a handler.
  virtual bool isAuthenticated() const {
    auto handler = customAuth();
    return handler && handler->isAuthenticated(authMethod());
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<KVXiAuth> customAuth_;
  KVXAuthMethod authMethod_;
};
