/*
 * Supplies the fallback behaviour of an authentication handler and converts the token reply to and
 * from JSON. The fallbacks call their completion before returning, on the caller's thread, so
 * callers must be ready for it to run inside the call.
 */
#include "dizodi/records/account/auth.h"

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

void KVXiAuth::getUserInfo(const KVXAuthMethod&, dizodi::Completion<KVXUser> completion) {
  if (completion) completion(std::nullopt, std::nullopt);
}

namespace {
void notProvided(const dizodi::AuthCompletion& completion) {
  // Calling an empty std::function throws, so a caller that passes no completion is simply not
  // told.
  if (completion) completion(KVXAuthResponse::failure, KVXError::undefinedAuthMethod());
}
}  // namespace

void KVXiAuth::signIn(const KVXAuthMethod&, dizodi::AuthCompletion completion) { notProvided(completion); }
void KVXiAuth::signUp(const KVXAuthMethod&, dizodi::AuthCompletion completion) { notProvided(completion); }
void KVXiAuth::signOut(const KVXAuthMethod&, dizodi::AuthCompletion completion) {
  // Unlike the other account operations, a handler without its own sign-out reports success, so
  // signing out does not fail for lack of an override.
  if (completion) completion(KVXAuthResponse::success, std::nullopt);
}
void KVXiAuth::resetPassword(const std::string&, dizodi::AuthCompletion completion) { notProvided(completion); }

KVXTokenResponse KVXTokenResponse::fromJson(const Json& j) {
  // The shape is checked before any field is looked up.
  dizodi::json::requireObject(j);
  KVXTokenResponse r;
  r.accessToken = readIfPresent<std::string>(j, "access_token");
  r.tokenType = readIfPresent<std::string>(j, "token_type");
  r.refreshToken = readIfPresent<std::string>(j, "refresh_token");
  r.idToken = readIfPresent<std::string>(j, "id_token");
  return r;
}

OrderedJson KVXTokenResponse::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "access_token", accessToken);
  writeIfPresent(o, "token_type", tokenType);
  writeIfPresent(o, "refresh_token", refreshToken);
  writeIfPresent(o, "id_token", idToken);
  return o;
}
