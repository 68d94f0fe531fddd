/*
 * Answers authentication requests from an access token kept in the platform's key-value store, and
 * converts the token response between JSON and its record. The token is read from the store on
 * every query, so the handler holds no copy that could go stale. Sign-in and sign-up first check
 * that the method is the Kivo one, and a match still ends in an error because the account service
 * is not available. Outcomes are reported through the completion, and an empty completion is
 * skipped.
 */
#include "dizodi/account/kivo_authen_handler.h"

#include "dizodi/platform/key_value_store.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

namespace dizodi::detail {

void rememberToken(const char* key, const std::optional<std::string>& token) {
  platform::keyValueStore()->setString(key, token);
}

std::optional<std::string> rememberedToken(const char* key) { return platform::keyValueStore()->string(key); }

KVXError kivoMethodMismatch() {
  return KVXError::custom("The authentication method does not match", KVXErrorCode::unknow);
}

namespace {
// The platform account's REST calls arrive with the REST client; until then the
// operations that need them fail plainly instead of pretending.
KVXError notAvailable() {
  return KVXError::custom("The platform account service is not available in this build", KVXErrorCode::unknow);
}
}  // namespace

}  // namespace dizodi::detail

KVXKivoAuthTokenResponse KVXKivoAuthTokenResponse::fromJson(const Json& j) {
  // The six keys read here and written in toJson must stay the same, or a field is lost on a round
  // trip.
  dizodi::json::requireObject(j);
  KVXKivoAuthTokenResponse r;
  r.accessToken = readIfPresent<std::string>(j, "access_token");
  r.tokenType = readIfPresent<std::string>(j, "token_type");
  r.refreshToken = readIfPresent<std::string>(j, "refresh_token");
  r.expiresIn = readIfPresent<std::int64_t>(j, "expires_in");
  r.idToken = readIfPresent<std::string>(j, "id_token");
  r.success = readIfPresent<bool>(j, "success");
  return r;
}

OrderedJson KVXKivoAuthTokenResponse::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "access_token", accessToken);
  writeIfPresent(o, "token_type", tokenType);
  writeIfPresent(o, "refresh_token", refreshToken);
  writeIfPresent(o, "expires_in", expiresIn);
  writeIfPresent(o, "id_token", idToken);
  writeIfPresent(o, "success", success);
  return o;
}

void KVXKivoAuthenticate::refreshToken(KVXCompletion<std::string> completion) {
  if (completion) completion(std::nullopt, dizodi::detail::notAvailable());
}

bool KVXKivoAuthenHandler::isAuthenticated(const KVXAuthMethod&) {
  // Only the token's presence counts; its expiry is not looked at.
  return dizodi::detail::rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY).has_value();
}

void KVXKivoAuthenHandler::getAccessToken(const KVXAuthMethod&, KVXCompletion<std::string> completion) {
  // With no token stored, both arguments are empty, so a caller must check the value and not just
  // the error.
  if (completion) completion(dizodi::detail::rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), std::nullopt);
}

void KVXKivoAuthenHandler::refreshAccessToken(const KVXAuthMethod& method, KVXCompletion<std::string> completion) {
  if (!method.is<KVXAuthMethod::withKivoAuthenticate>()) {
    if (completion) completion(std::nullopt, dizodi::detail::kivoMethodMismatch());
    return;
  }
  // The completion is moved away here, so the mismatch branch has to use it and return before this
  // line.
  auth_->refreshToken(std::move(completion));
}

void KVXKivoAuthenHandler::signIn(const KVXAuthMethod& method, KVXAuthCompletion completion) {
  // The paths below do nothing but report to the completion, so without one there is nothing left
  // to do.
  if (!completion) return;
  if (!method.is<KVXAuthMethod::withKivoAuthenticate>()) {
    completion(KVXAuthResponse::failure, dizodi::detail::kivoMethodMismatch());
    return;
  }
  completion(KVXAuthResponse::failure, dizodi::detail::notAvailable());
}

void KVXKivoAuthenHandler::signUp(const KVXAuthMethod& method, KVXAuthCompletion completion) {
  signIn(method, std::move(completion));
}

void KVXKivoAuthenHandler::signOut(const KVXAuthMethod&, KVXAuthCompletion completion) {
  if (completion) completion(KVXAuthResponse::success, std::nullopt);
}
