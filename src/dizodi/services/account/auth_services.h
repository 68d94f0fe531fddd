#pragma once
// The authentication service: the facade's `auth`. It holds the app's handler
// and the declared method, signs users in (running the post-sign-in chain),
// up and out, refreshes the access token when the REST client meets HTTP 401,
// and runs the platform account's code and password calls and the partner
// account's phone-number flow.
//
// Every public operation may be called from any thread; the work runs on the
// library queue and each completion is called there exactly once. A pending
// operation keeps its service alive.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dizodi/core/json_fwd.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/account/auth.h"

namespace dizodi::rest {
struct TokenRefresher;
}  // namespace dizodi::rest

class KVXAuthServices : public std::enable_shared_from_this<KVXAuthServices> {
 public:
  // What the facade adds to the service context: the rest of the sign-in
  // chain after the user-information step (the account's extra information
  // and the load of the user's data), and its own session state that
  // sign-out forgets. A sign-in without the first fails after the
  // user-information step with undefinedAuthMethod.
  //
  // `owner` is the facade that made the service: its cache, REST client and
  // hub link are the service's context. Once it is gone every operation
  // completes with "The library instance of this service is gone" and
  // touches nothing. Empty: the context outlives the service.
  struct Session {
    std::function<void(dizodi::ErrorCompletion)> loadAfterUserInfo;
    std::function<void()> forget;
    std::optional<std::weak_ptr<const void>> owner;
  };

  // "The library instance of this service is gone".
  static KVXError instanceGone();

  KVXAuthServices(dizodi::ServiceContext context, std::shared_ptr<KVXiAuth> customAuth, KVXAuthMethod authMethod,
                  Session session = {})
      : context_(std::move(context)),
        session_(std::move(session)),
        customAuth_(std::move(customAuth)),
        authMethod_(std::move(authMethod)) {}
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

  // Validates `method`, has the handler sign in, then runs the chain: the
  // user-information step, the account's extra information (a disabled
  // account fails with "Your account was disabled") and the load of the
  // user's data. The first failing step ends the chain with its error. A
  // sign-out while any step is under way ends the sign-in at once (from a
  // task posted after the sign-out) with "You are not logged in", and no later
  // step runs.
  virtual void signIn(const KVXAuthMethod& method, dizodi::AuthCompletion completion);
  // Validates `method` and hands it to the handler; no chain follows.
  virtual void signUp(const KVXAuthMethod& method, dizodi::AuthCompletion completion);
  // Has the handler sign out, then forgets everything of the user: the MQTT
  // session, the app information, both remembered tokens, the access token,
  // the cached data and the remembered selection. The completion gets the
  // handler's report after that (success without a handler).
  virtual void signOut(dizodi::AuthCompletion completion);
  // Hands `text` to the handler's password reset.
  virtual void resetPassword(const std::string& text, dizodi::AuthCompletion completion);

  // ---- the platform account's codes and password ----
  // Asks the platform to e-mail a verification code; success only when the
  // answer says so.
  virtual void requestKivoVerifyCode(const std::string& email, dizodi::AuthCompletion completion);
  virtual void verifyKivoAuthenCode(const std::string& code, dizodi::AuthCompletion completion);
  virtual void resetKivoPasswordWith(const std::string& code, const std::string& newPassword,
                                     dizodi::AuthCompletion completion);

  // ---- the partner account's phone-number flow (method withParnerToken) ----
  // A phone text starting with "0" is sent with "+84" in place of that zero.
  // Asks the partner account API to send a one-time code to `phone`.
  virtual void requestPartnerSecureCode(const std::string& phone, dizodi::AuthCompletion completion);
  // Checks the code; an answer with a login token signs the user in with it,
  // and then only the sign-in reports.
  virtual void verifyPartnerSecureCode(const std::string& phone, const std::string& secureCode,
                                       dizodi::AuthCompletion completion);
  virtual void updatePartnerPassword(const std::string& password, dizodi::AuthCompletion completion);

  // ---- used inside the library ----
  // Whether `method` may be used under the declared method: (true, none) or
  // (false, the reason).
  std::pair<bool, std::optional<KVXError>> validate(const KVXAuthMethod& method) const;
  // The user-information step: caches the handler's user (or none), then sets
  // the facade's access token from the handler's (exchanged first for a
  // platform token under the partner method). Completes once, on the library
  // queue; without a handler with undefinedAuthMethod, without a token with
  // the handler's error or unAuthenticated. A sign-out while the handler or
  // the exchange is under way ends the step at once (from a task posted after
  // the sign-out) with unAuthenticated, and answers that come after it store
  // nothing (a late answer to the handler's refresh below is refused too).
  virtual void getUserInfo(dizodi::ErrorCompletion completion);
  // Refreshes the access token: under the partner method with the remembered
  // refresh token, otherwise through the handler. Completes once, on the
  // library queue; without a handler (and not the partner method) with
  // undefinedAuthMethod. Under the platform's own tokens (the built-in
  // handler, the partner method) a session that keeps no refresh token cannot
  // be repaired: when its refresh fails, the session ends as a sign-out ends
  // it (once: a later failure finds no session left).
  virtual void refreshAccessToken(dizodi::ErrorCompletion completion);
  // True when refreshAccessToken has something to refresh with.
  bool canRefreshAccessToken() const;
  // The user's token refresher (the REST router's default): nothing when
  // there is nothing to refresh with.
  std::optional<dizodi::rest::TokenRefresher> userRefresher();
  // Exchanges the handler's token for a platform token ("CUSTOM_TOKEN");
  // only under the partner method.
  void exchangeToken(const std::string& token, dizodi::ErrorCompletion completion);

 protected:
  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  std::shared_ptr<KVXAuthServices> keepAlive();
  // instanceGone() when the owning facade is gone.
  std::optional<KVXError> ownerGone() const;
  // The steps after the handler's sign-in; none starts once `ended` says the
  // sign-in has ended.
  void signInChain(KVXAuthResponse handlerResponse, dizodi::AuthCompletion completion, std::function<bool()> ended);
  void resetKivoPassword(dizodi::Params params, dizodi::AuthCompletion completion);
  // Sends route exchangeToken; a token answer becomes the access token of
  // requests and the remembered access and refresh tokens.
  void requestPlatformToken(const std::string& token, const char* grantType, dizodi::ErrorCompletion completion);
  // Forgets the signed-in user (the sign-out's cleanup, without the handler).
  void forgetSignedInUser();
  // `completion`, ending the session first when the refresh failed and a
  // session is still there to end (see refreshAccessToken).
  dizodi::ErrorCompletion endingSessionOnFailure(dizodi::ErrorCompletion completion);
  // Why an answer to a call made in `session` (the REST router's) comes too
  // late: the owner went, or a sign-out came after it; nothing when it is in time.
  std::optional<KVXError> lateAnswerError(std::uint64_t session) const;

  const Session session_;

  mutable dizodi::detail::LibraryMutex mutex_;
  std::shared_ptr<KVXiAuth> customAuth_;
  KVXAuthMethod authMethod_;
};
