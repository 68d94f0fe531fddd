/*
 * Signs the platform account in and up, refreshes its tokens over the REST router, and keeps those
 * tokens in the key-value store. The two token keys are the shared state: sign-in and refresh
 * replace both through rememberSession, while the authentication check and the access-token getter
 * read them back. The handler keeps no copy of its own, so a change in the store shows at the next
 * call. Refreshing is delegated to a separate object that uses the same router and keys. Signing
 * out here leaves the keys alone; clearing them is up to the service.
 */
#include "dizodi/services/account/kivo_authen_handler.h"

#include "dizodi/core/json.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/rest/partner_authen_response.h"
#include "dizodi/rest/router.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

namespace dizodi::detail {

// The store's result is dropped, so a caller cannot tell whether the write worked. rememberSession
// writes to the store directly because it has to know.
void rememberToken(const char* key, const std::optional<std::string>& token) {
  platform::keyValueStore()->setString(key, token);
}

std::optional<std::string> rememberedToken(const char* key) { return platform::keyValueStore()->string(key); }

// Example: the store holds A1 and R1, and the new session brings A2 and R2. If A2 cannot be
// stored, both keys are cleared; if only R2 cannot, A2 stays alone. A2 is never left beside R1.
void rememberSession(const std::optional<std::string>& accessToken, const std::optional<std::string>& refreshToken) {
  const auto store = platform::keyValueStore();
  if (!store->setString(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, accessToken)) {
    store->setString(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, std::nullopt);
    store->setString(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, std::nullopt);
    // Going on would store the new refresh token without its access token.
    return;
  }
  // An absent refresh token goes through the same call and removes the earlier one, so a session
  // that brings none keeps none.
  if (!store->setString(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, refreshToken)) {
    store->setString(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, std::nullopt);
  }
}

// The code is the general unknow, so only the text tells this error apart. The partner flow
// reports it too, when the declared method is not withParnerToken.
KVXError kivoMethodMismatch() {
  return KVXError::custom("The authentication method does not match", KVXErrorCode::unknow);
}

}  // namespace dizodi::detail

// A missing key leaves its field empty, which keeps "no success flag" distinct from "success is
// false"; signIn depends on that difference.
KVXKivoAuthTokenResponse KVXKivoAuthTokenResponse::fromJson(const Json& j) {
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

// The callback captures the completion but not this object, so it does not rely on the object when
// the answer arrives.
void KVXKivoAuthenticate::refreshToken(dizodi::Completion<std::string> completion) {
  using dizodi::detail::rememberedToken;
  // With no refresh token remembered, the request still goes out with an empty token, and the
  // answer decides the outcome.
  dizodi::Params params{{"token", rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY).value_or(std::string())},
                        {"grantType", "REFRESH_TOKEN"}};
  router_.request<KVXTokenResponse>(
      KVXApiRouter::exchangeToken(std::move(params)),
      [completion = std::move(completion)](std::optional<KVXTokenResponse> answer, std::optional<KVXError> error) {
        if (answer && !error) {
          // Stored as a sign-in stores them: the refresh token just used may
          // be spent (the cloud may hand out a new one with each refresh), so
          // one that cannot be stored leaves none rather than the old one,
          // and the next refused access token ends the session instead of
          // costing a refused refresh each time.
          dizodi::detail::rememberSession(answer->accessToken, answer->refreshToken);
          // The caller gets the new access token from the answer, not from the store, so it can be
          // used even when storing it failed.
          if (completion) completion(answer->accessToken, std::nullopt);
          return;
        }
        if (completion) completion(std::nullopt, std::move(error));
      });
}

// Only presence is tested. The lifetime from the sign-in answer is not stored, so an expired token
// still counts until it is removed.
bool KVXKivoAuthenHandler::isAuthenticated(const KVXAuthMethod&) {
  return dizodi::detail::rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY).has_value();
}

// A missing token is passed on as an empty value without an error, so the caller has to check the
// value itself. The completion runs before this method returns.
void KVXKivoAuthenHandler::getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> completion) {
  if (completion) completion(dizodi::detail::rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY), std::nullopt);
}

void KVXKivoAuthenHandler::refreshAccessToken(const KVXAuthMethod& method, dizodi::Completion<std::string> completion) {
  if (!method.is<KVXAuthMethod::withKivoAuthenticate>()) {
    if (completion) completion(std::nullopt, dizodi::detail::kivoMethodMismatch());
    return;
  }
  auth_->refreshToken(std::move(completion));
}

void KVXKivoAuthenHandler::signIn(const KVXAuthMethod& method, dizodi::AuthCompletion completion) {
  // The pointer is null for any other method. It points into the caller's method, so it is used
  // only before the request is sent: the parameters take copies and the callback does not hold it.
  const auto* account = method.as<KVXAuthMethod::withKivoAuthenticate>();
  if (!account) {
    if (completion) completion(KVXAuthResponse::failure, dizodi::detail::kivoMethodMismatch());
    return;
  }
  dizodi::Params params{{"username", account->username.value_or(std::string())}, {"password", account->password}};
  // Without an email the key is left out altogether, whereas a missing username is sent as an
  // empty text.
  if (account->email) params["email"] = *account->email;
  router_.request<KVXKivoAuthTokenResponse>(
      KVXApiRouter::loginWithKiVo(std::move(params)),
      [completion = std::move(completion)](std::optional<KVXKivoAuthTokenResponse> answer,
                                           std::optional<KVXError> error) {
        // Only an explicit false refuses the sign-in; an answer without the flag goes on to be
        // stored as a session.
        if (answer && !error && answer->success == false) {
          // A refused sign-in: the remembered tokens stay as they were.
          if (completion) completion(KVXAuthResponse::failure, KVXError::custom("", KVXErrorCode::unknow));
          return;
        }
        if (answer && !error) {
          // Stored before the completion runs, because the next step of the service's sign-in
          // chain asks this handler for the access token.
          dizodi::detail::rememberSession(answer->accessToken, answer->refreshToken);
          if (completion) completion(KVXAuthResponse::success, std::nullopt);
          return;
        }
        if (completion) completion(KVXAuthResponse::failure, std::move(error));
      });
}

// Creates the account only: no token is stored, so the user still has to sign in afterwards.
void KVXKivoAuthenHandler::signUp(const KVXAuthMethod& method, dizodi::AuthCompletion completion) {
  const auto* account = method.as<KVXAuthMethod::withKivoAuthenticate>();
  if (!account) {
    if (completion) completion(KVXAuthResponse::failure, dizodi::detail::kivoMethodMismatch());
    return;
  }
  // All four keys are always sent, with an empty text for each absent optional value; signIn, by
  // contrast, omits a missing email.
  dizodi::Params params{{"username", account->username.value_or(std::string())},
                        {"password", account->password},
                        {"email", account->email.value_or(std::string())},
                        {"phone", account->phone.value_or(std::string())}};
  router_.request<KVXPartnerAuthenResponse>(
      KVXApiRouter::signupWithKiVo(std::move(params)),
      [completion = std::move(completion)](std::optional<KVXPartnerAuthenResponse> answer,
                                           std::optional<KVXError> error) {
        // Leaving early loses nothing here, as there is nothing to store. In signIn the tokens are
        // stored even without a completion.
        if (!completion) return;
        if (answer && !error) {
          completion(KVXAuthResponse::success, std::nullopt);
        } else {
          completion(KVXAuthResponse::failure, std::move(error));
        }
      });
}

// Until the service has done its own cleanup the tokens remain, and isAuthenticated still answers
// true.
void KVXKivoAuthenHandler::signOut(const KVXAuthMethod&, dizodi::AuthCompletion completion) {
  if (completion) completion(KVXAuthResponse::success, std::nullopt);
}

void KVXKivoAuthenHandler::resetPassword(const std::string&, dizodi::AuthCompletion completion) {
  if (completion) completion(KVXAuthResponse::failure, KVXError::undefinedAuthMethod());
}
