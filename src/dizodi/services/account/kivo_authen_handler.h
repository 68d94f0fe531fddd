#pragma once
// The built-in handler for the platform's own account. It keeps the platform's
// access and refresh tokens across launches in the key-value store (a file
// only the user can read); the tokens are never logged.
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/records/account/auth.h"

inline constexpr const char* KVX_KIVO_AUTH_ACCESS_TOKEN_KEY = "kv_kivo_auth_remember_kivo_access_token";
inline constexpr const char* KVX_KIVO_AUTH_REFRESH_TOKEN_KEY = "kv_kivo_auth_remember_kivo_refresh_token";

// The platform account's token answer.
struct KVXKivoAuthTokenResponse {
  std::optional<std::string> accessToken;
  std::optional<std::string> tokenType;
  std::optional<std::string> refreshToken;
  std::optional<std::string> idToken;
  std::optional<std::int64_t> expiresIn;
  std::optional<bool> success;

  static KVXKivoAuthTokenResponse fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

class KVXRouter;

// Refreshes the remembered tokens.
class KVXKivoAuthenticate {
 public:
  // Requests go through `router`, which must outlive this object.
  explicit KVXKivoAuthenticate(KVXRouter& router) : router_(router) {}
  virtual ~KVXKivoAuthenticate() = default;
  virtual void refreshToken(dizodi::Completion<std::string> completion);

 private:
  KVXRouter& router_;
};

class KVXKivoAuthenHandler : public KVXiAuth {
 public:
  // Requests go through `router`, which must outlive the handler.
  explicit KVXKivoAuthenHandler(KVXRouter& router)
      : router_(router), auth_(std::make_shared<KVXKivoAuthenticate>(router)) {}

  // True while the access-token key holds a text (the method is not looked at).
  bool isAuthenticated(const KVXAuthMethod& method) override;
  // The remembered access token, at once.
  void getAccessToken(const KVXAuthMethod& method, dizodi::Completion<std::string> completion) override;
  void refreshAccessToken(const KVXAuthMethod& method, dizodi::Completion<std::string> completion) override;
  void signIn(const KVXAuthMethod& method, dizodi::AuthCompletion completion) override;
  void signUp(const KVXAuthMethod& method, dizodi::AuthCompletion completion) override;
  // Completes at once with success; removes nothing itself.
  void signOut(const KVXAuthMethod& method, dizodi::AuthCompletion completion) override;
  // The platform account resets its password with the service's code calls:
  // completes at once with failure and undefinedAuthMethod.
  void resetPassword(const std::string& text, dizodi::AuthCompletion completion) override;

  const std::shared_ptr<KVXKivoAuthenticate>& auth() const { return auth_; }

 private:
  KVXRouter& router_;
  std::shared_ptr<KVXKivoAuthenticate> auth_;
};

namespace dizodi::detail {
// Remembers a token under `key`; an absent token removes the key.
void rememberToken(const char* key, const std::optional<std::string>& token);
std::optional<std::string> rememberedToken(const char* key);
// Remembers the tokens of a session in place of the earlier session's. A
// token that cannot be stored takes the earlier one away, so that nothing
// runs on another session's token: without its access token the session
// keeps no token at all, without its refresh token it keeps its access token
// alone.
void rememberSession(const std::optional<std::string>& accessToken, const std::optional<std::string>& refreshToken);
// The error of a method other than the platform account's.
KVXError kivoMethodMismatch();
}  // namespace dizodi::detail
