/*
 * Obtains the access token the facade uses and renews it later. Sign-in asks the handler for the
 * user and then for a token, which is set directly or, under the partner method, traded over REST
 * for a platform token. Refreshing splits the same way: the partner method sends the remembered
 * refresh token, other methods ask the handler. Each successful partner request stores the token
 * pair that the next partner refresh reads.
 */
#include "dizodi/account/auth_services.h"

#include "dizodi/account/kivo_authen_handler.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/facade/dizodi.h"
#include "dizodi/core/library_queue.h"
#include "dizodi/rest/router.h"

using dizodi::detail::onLibraryQueueOnce;

namespace dizodi::detail {

KVXError noAuthenticationHandler() {
  return KVXError::custom("No authentication handler is installed", KVXErrorCode::unknow);
}

namespace {

// Sends route exchangeToken; a token answer becomes the facade's access token
// and the remembered access and refresh tokens.
void requestPlatformToken(const std::string& token, const char* grantType, KVXErrorCompletion completion) {
  KVXApiClient::shared().router().request<KVXTokenResponse>(
      KVXApiRouter::exchangeToken({{"token", token}, {"grantType", grantType}}),
      [completion = std::move(completion)](std::optional<KVXTokenResponse> answer, std::optional<KVXError> error) {
        // An answer counts only when no error came with it; otherwise the current and remembered
        // tokens stay as they were. The tokens are stored before the completion runs, so a caller
        // that retries from there already uses the new one.
        if (answer && !error) {
          DIZodi::shared().setAccessToken(answer->accessToken);
          rememberToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, answer->accessToken);
          rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, answer->refreshToken);
          if (completion) completion(std::nullopt);
          return;
        }
        if (completion) completion(std::move(error));
      });
}

}  // namespace
}  // namespace dizodi::detail

// Gives callbacks something to hold while a handler works. The fallback pointer has an empty
// deleter and does not extend the object's life, so an owner outside a shared_ptr must outlive
// pending calls. While that pointer exists, weak_from_this() finds it and further calls share it.
std::shared_ptr<KVXAuthServices> KVXAuthServices::keepAlive() {
  if (auto self = weak_from_this().lock()) return self;
  return std::shared_ptr<KVXAuthServices>(this, [](KVXAuthServices*) {});  // not shared: its owner keeps it
}

// The partner method needs no handler here, because its refresh goes through the REST route.
bool KVXAuthServices::canRefreshAccessToken() const {
  return authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>() || customAuth() != nullptr;
}

void KVXAuthServices::getUserInfo(KVXErrorCompletion completion) {
  auto handler = customAuth();
  if (!handler) {
    if (completion) completion(dizodi::detail::noAuthenticationHandler());
    return;
  }
  // Both nested callbacks capture this, so the service lasts until the token step is done.
  auto self = keepAlive();
  handler->getUserInfo(
      authMethod(), onLibraryQueueOnce<std::optional<KVXUser>, std::optional<KVXError>>(
                        [self, completion](std::optional<KVXUser> user, std::optional<KVXError>) {
                          // The error of the user step is not passed on: a missing user clears the
                          // cached one and the chain still asks for a token.
                          KVXDataManager::shared().setUserInfo(std::move(user));
                          auto handler = self->customAuth();  // it may have been replaced meanwhile
                          if (!handler) {
                            if (completion) completion(dizodi::detail::noAuthenticationHandler());
                            return;
                          }
                          handler->getAccessToken(
                              self->authMethod(),
                              onLibraryQueueOnce<std::optional<std::string>, std::optional<KVXError>>(
                                  [self, completion](std::optional<std::string> token, std::optional<KVXError> error) {
                                    // The presence of a token decides the outcome here, not the
                                    // error argument.
                                    if (!token) {
                                      if (completion) completion(std::move(error));
                                    } else if (!self->authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>()) {
                                      DIZodi::shared().setAccessToken(std::move(token));
                                      if (completion) completion(std::nullopt);
                                    } else {
                                      // The handler's token only serves to obtain the platform
                                      // token, so the completion is handed on and runs after the
                                      // exchange.
                                      self->exchangeToken(*token, completion);
                                    }
                                  }));
                        }));
}

void KVXAuthServices::exchangeToken(const std::string& token, KVXErrorCompletion completion) {
  if (!authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>()) {
    if (completion) {
      completion(KVXError::custom("Authenticate Method not match for using exchange token", KVXErrorCode::unknow));
    }
    return;
  }
  dizodi::detail::requestPlatformToken(token, "CUSTOM_TOKEN", std::move(completion));
}

void KVXAuthServices::refreshAccessToken(KVXErrorCompletion completion) {
  if (authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>()) {
    // With nothing remembered the request still goes out, carrying an empty token, and its answer
    // settles the result.
    auto refresh = dizodi::detail::rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY).value_or(std::string());
    dizodi::detail::requestPlatformToken(refresh, "REFRESH_TOKEN", std::move(completion));
    return;
  }
  auto handler = customAuth();
  if (!handler) {
    if (completion) completion(dizodi::detail::noAuthenticationHandler());
    return;
  }
  // The callback captures only the completion and works on shared objects, so it does not need the
  // service to stay alive.
  handler->refreshAccessToken(
      authMethod(), onLibraryQueueOnce<std::optional<std::string>, std::optional<KVXError>>(
                        [completion](std::optional<std::string> token, std::optional<KVXError> error) {
                          if (!error && token) {
                            auto& cache = KVXDataManager::shared();
                            // The cached user holds its own copy of the token and is updated along
                            // with the facade. With no cached user, only the facade changes.
                            if (auto user = cache.userInfo()) {
                              user->token = token;
                              cache.setUserInfo(std::move(user));
                            }
                            // The token is moved away here, so this must follow the copy into the
                            // user.
                            DIZodi::shared().setAccessToken(std::move(token));
                            if (completion) completion(std::nullopt);
                            return;
                          }
                          if (completion) completion(std::move(error));
                        }));
}
