#pragma once
// The authentication service: the facade's `auth`. It holds the app's handler
// and the declared method, runs the user-information step of the sign-in
// chain and refreshes the access token when the REST client meets HTTP 401.
#include <memory>
#include <mutex>
#include <string>

#include "dizodi/account/auth.h"

class KVXAuthServices : public std::enable_shared_from_this<KVXAuthServices> {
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

  // ---- used inside the library ----
  // The user-information step: caches the handler's user (or none), then sets
  // the facade's access token from the handler's (exchanged first for a
  // platform token under the partner method). Completes once, on the library
  // queue; without a handler, with an error.
  virtual void getUserInfo(KVXErrorCompletion completion);
  // Refreshes the access token: under the partner method with the remembered
  // refresh token, otherwise through the handler. Completes once, on the
  // library queue; without a handler (and not the partner method), with an error.
  virtual void refreshAccessToken(KVXErrorCompletion completion);
  // True when refreshAccessToken has something to refresh with.
  bool canRefreshAccessToken() const;
  // Exchanges the handler's token for a platform token ("CUSTOM_TOKEN");
  // only under the partner method.
  void exchangeToken(const std::string& token, KVXErrorCompletion completion);

 private:
  std::shared_ptr<KVXAuthServices> keepAlive();

  mutable std::mutex mutex_;
  std::shared_ptr<KVXiAuth> customAuth_;
  KVXAuthMethod authMethod_;
};

namespace dizodi::detail {
KVXError noAuthenticationHandler();
}  // namespace dizodi::detail
