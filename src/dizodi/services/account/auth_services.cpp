/*
 * Signs a user in, up and out, resets passwords and keeps the access token fresh, mostly by
 * passing the work to the handler from customAuth() and bringing its answers back onto the
 * service's queue. A sign-in runs handler, user info, access token, then
 * session_.loadAfterUserInfo; with the partner method the handler's token is first exchanged at
 * the platform. The outcome lives in shared state: the token in the router's context, the
 * remembered tokens and the cached user, which forgetSignedInUser clears together. Since answers
 * may come late, callbacks that write this state through the service first check that the service,
 * its owner and the session they began in are still there. userRefresher links refreshAccessToken
 * to the router's repair of a 401.
 */
#include "dizodi/services/account/auth_services.h"

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/account/internal/email_address.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/mesh/mesh_network_builder.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/account/kivo_authen_handler.h"

using dizodi::detail::onQueueOnce;
using dizodi::detail::runOnQueue;

namespace dizodi::detail {
namespace {

// An empty completion is allowed and skipped. Returning nothing lets callers write `return
// report(...)` to report and leave in one statement.
void report(const dizodi::AuthCompletion& completion, KVXAuthResponse response, std::optional<KVXError> error) {
  if (completion) completion(response, std::move(error));
}

// A handler's completion, moved onto the service's queue and called at most once.
dizodi::AuthCompletion fromHandler(std::shared_ptr<dizodi::platform::Scheduler> queue,
                                   dizodi::AuthCompletion completion) {
  return onQueueOnce<KVXAuthResponse, std::optional<KVXError>>(
      std::move(queue), [completion = std::move(completion)](KVXAuthResponse response, std::optional<KVXError> error) {
        report(completion, response, std::move(error));
      });
}

// For answers that come without an error yet do not confirm success: the two Kivo requests below
// must still hand the app an error with the failure.
KVXError emptyMessageError() { return KVXError::custom("", KVXErrorCode::unknow); }

}  // namespace

}  // namespace dizodi::detail

// Shared by the exchange of a handler's token and by the refresh, which differ just in
// `grantType`. The callback holds the router's context by reference and not the service, so the
// context has to outlive the request. An answer that comes together with an error counts as a
// failure and stores nothing.
void KVXAuthServices::requestPlatformToken(const std::string& token, const char* grantType,
                                           dizodi::ErrorCompletion completion) {
  if (auto gone = ownerGone()) {
    if (completion) completion(std::move(gone));
    return;
  }
  auto& rest = context_.router.context();
  context_.router.request<KVXTokenResponse>(KVXApiRouter::exchangeToken({{"token", token}, {"grantType", grantType}}),
                                            [&rest, completion = std::move(completion)](
                                                std::optional<KVXTokenResponse> answer, std::optional<KVXError> error) {
                                              if (answer && !error) {
                                                // Both stores are written before the completion
                                                // runs: a request repeated from it must already find
                                                // the new access token in the context, and a later
                                                // refresh looks for the remembered refresh token.
                                                rest.setAccessToken(answer->accessToken);
                                                dizodi::detail::rememberSession(answer->accessToken,
                                                                                answer->refreshToken);
                                                if (completion) completion(std::nullopt);
                                                return;
                                              }
                                              if (completion) completion(std::move(error));
                                            });
}

// Ends the session locally, for signOut and for a refresh that failed with no refresh token kept.
// It asks neither the handler nor the platform and reports nothing, so callers run their
// completion after it.
void KVXAuthServices::forgetSignedInUser() {
  if (context_.hub.mqtt) context_.hub.mqtt->disconnect();  // also a session still connecting
  auto& cache = context_.cache;
  cache.setAppBaseInfo(std::nullopt);
  // The access token has two copies, the remembered one here and the one in the router's context
  // below. Both must go: endingSessionOnFailure falls back to the remembered copy when the context
  // has none, and would take the old session for a current one.
  dizodi::detail::rememberToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY, std::nullopt);
  dizodi::detail::rememberToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY, std::nullopt);
  context_.router.context().setAccessToken(std::nullopt);
  context_.router.dropEarlierAnswers();
  // An optional hook; it runs when the tokens are already gone but before the cached user data is
  // cleared.
  if (session_.forget) session_.forget();
  cache.clearUserData();
  dizodi::platform::keyValueStore()->setString(dizodi::detail::kLastSelectedLocationKey, std::nullopt);
  dizodi::mesh::forgetMeshNetwork();
}

KVXError KVXAuthServices::instanceGone() { return dizodi::detail::serviceGone(); }

// A service with no owner set counts as usable; the error comes just when an owner was set and has
// expired. It is asked again in late callbacks, because the owner can go while a handler is
// working.
std::optional<KVXError> KVXAuthServices::ownerGone() const {
  if (!session_.owner || !session_.owner->expired()) return std::nullopt;
  return instanceGone();
}

// Lets a queued task or a pending request hold the service until it is done. For a service not
// managed by a shared_ptr the result has a deleter that does nothing, so it prolongs no lifetime
// and the owner must outlast the callbacks.
std::shared_ptr<KVXAuthServices> KVXAuthServices::keepAlive() {
  if (auto self = weak_from_this().lock()) return self;
  return std::shared_ptr<KVXAuthServices>(this, [](KVXAuthServices*) {});  // not shared: its owner keeps it
}

// The partner method needs no handler here, since refreshAccessToken redeems the remembered
// refresh token at the platform itself. Other methods depend on the handler for a new token.
bool KVXAuthServices::canRefreshAccessToken() const {
  return authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>() || customAuth() != nullptr;
}

// The constant key makes all routes that failed for the user's token wait for one refresh.
// updateRoute stays unset because the new token goes into the router's context, not into the
// route.
std::optional<dizodi::rest::TokenRefresher> KVXAuthServices::userRefresher() {
  if (!canRefreshAccessToken()) return std::nullopt;
  return dizodi::rest::TokenRefresher{
      "user", [self = keepAlive()](dizodi::ErrorCompletion done) { self->refreshAccessToken(std::move(done)); }};
}

// Checks a method before it reaches the handler: it must be of the same kind as the declared one,
// and for the email method the fields are checked too. The values of other methods pass unchecked.
// The pair holds an error exactly when its first member is false.
std::pair<bool, std::optional<KVXError>> KVXAuthServices::validate(const KVXAuthMethod& method) const {
  auto invalid = [](const char* message) {
    return std::pair<bool, std::optional<KVXError>>(false, KVXError::custom(message, KVXErrorCode::unknow));
  };
  if (!method.sameMethod(authMethod())) {
    return invalid("The authentication method does not match the declared authentication method");
  }
  if (const auto* email = method.as<KVXAuthMethod::withEmail>()) {
    if (!dizodi::detail::isEmailAddress(email->email)) return invalid("The email address is badly formatted");
    // The limit applies to code points, not bytes: five "é" take ten bytes in UTF-8 but count as 5
    // and are refused, while six pass.
    if (dizodi::detail::codePointCount(email->password) <= 5) {
      return invalid("The password must be 6 characters long or more");
    }
  }
  return {true, std::nullopt};
}

void KVXAuthServices::signIn(const KVXAuthMethod& method, dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  // The task owns copies of `method` and the completion, as the caller's reference may be gone by
  // the time the queue runs it.
  runOnQueue(*context_.queue, [self = keepAlive(), method, completion = std::move(completion)]() mutable {
    using dizodi::detail::report;
    if (auto gone = self->ownerGone()) return report(completion, KVXAuthResponse::failure, std::move(gone));
    if (auto [valid, error] = self->validate(method); !valid) {
      return report(completion, KVXAuthResponse::failure, std::move(error));
    }
    auto handler = self->customAuth();
    if (!handler) return report(completion, KVXAuthResponse::failure, KVXError::undefinedAuthMethod());
    // The sign-in belongs to the session it began in: a sign-out at any of
    // its steps ends it at once (from a task posted after the sign-out) with
    // "You are not logged in", and no later step runs.
    const dizodi::detail::SessionScope scope(self->context_.router, self->context_.cache);
    const dizodi::detail::SessionHeldCompletion<KVXAuthResponse> held(
        scope, self->context_.queue,
        [completion](std::optional<KVXAuthResponse> response, std::optional<KVXError> error) {
          // When the session's end completes the sign-in there is no response from the handler, so
          // failure stands in for it.
          report(completion, response.value_or(KVXAuthResponse::failure), std::move(error));
        });
    // take() hands the completion out once. A sign-out and a late handler answer can therefore
    // both try to end the sign-in, and the second finds nothing left to call.
    const dizodi::AuthCompletion end = [held](KVXAuthResponse response, std::optional<KVXError> error) {
      if (auto taken = held.take(); taken && *taken) (*taken)(response, std::move(error));
    };
    handler->signIn(
        method, dizodi::detail::fromHandler(self->context_.queue,
                                            [self, held, end](KVXAuthResponse response, std::optional<KVXError> error) {
                                              if (held.ended()) return;
                                              // A handler error ends the sign-in with the
                                              // handler's own response beside it; user info is not
                                              // requested.
                                              if (error) return end(response, std::move(error));
                                              if (auto gone = self->ownerGone())
                                                return end(KVXAuthResponse::failure, std::move(gone));
                                              self->signInChain(response, end, held.callEnded());
                                            }));
  });
}

// The second half of signIn: getUserInfo fills the cached user and the access token, then the hook
// loads what depends on them. The order matters, as the hook's requests need the token in place.
// `ended` is asked in between because a sign-out may have completed the sign-in already, and the
// load must not start for a user who has left.
void KVXAuthServices::signInChain(KVXAuthResponse handlerResponse, dizodi::AuthCompletion completion,
                                  std::function<bool()> ended) {
  using dizodi::detail::report;
  getUserInfo([self = keepAlive(), handlerResponse, completion, ended](std::optional<KVXError> error) {
    if (ended()) return;
    // The handler's response goes out unchanged beside the error: a handler that said success
    // followed by a failed getUserInfo gives success with an error, so the receiver has to look at
    // the error too.
    if (error) return report(completion, handlerResponse, std::move(error));
    if (!self->session_.loadAfterUserInfo) {
      return report(completion, KVXAuthResponse::failure, KVXError::undefinedAuthMethod());
    }
    self->session_.loadAfterUserInfo([completion](std::optional<KVXError> error) {
      // From here the handler's response no longer counts; the presence of the hook's error alone
      // picks failure or success.
      report(completion, error ? KVXAuthResponse::failure : KVXAuthResponse::success, std::move(error));
    });
  });
}

// Validates and passes on to the handler. Unlike signIn it starts no chain afterwards: this method
// stores no user or token and loads nothing, and the handler's report goes to the app as it came.
void KVXAuthServices::signUp(const KVXAuthMethod& method, dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  runOnQueue(*context_.queue, [self = keepAlive(), method, completion = std::move(completion)]() mutable {
    using dizodi::detail::report;
    if (auto [valid, error] = self->validate(method); !valid) {
      return report(completion, KVXAuthResponse::failure, std::move(error));
    }
    auto handler = self->customAuth();
    if (!handler) return report(completion, KVXAuthResponse::failure, KVXError::undefinedAuthMethod());
    handler->signUp(method, dizodi::detail::fromHandler(self->context_.queue, std::move(completion)));
  });
}

void KVXAuthServices::signOut(dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  runOnQueue(*context_.queue, [self = keepAlive(), completion = std::move(completion)]() mutable {
    if (auto gone = self->ownerGone()) {
      return dizodi::detail::report(completion, KVXAuthResponse::failure, std::move(gone));
    }
    // The app hears the handler's report only once everything is forgotten,
    // so a sign-in started from its completion is not undone.
    struct State {
      bool forgotten = false;
      std::optional<std::pair<KVXAuthResponse, std::optional<KVXError>>> report;
      dizodi::AuthCompletion completion;
      // Called once from the handler's answer and once after the cleanup, in either order. The
      // first call finds one half missing and returns, the second reports. If the handler answers
      // first, `report` is set but `forgotten` is false; after the cleanup both hold and the app
      // hears.
      void deliver() {
        if (!forgotten || !report) return;
        dizodi::detail::report(completion, report->first, std::move(report->second));
      }
    };
    auto state = std::make_shared<State>();
    state->completion = std::move(completion);
    if (auto handler = self->customAuth()) {
      // The handler starts before the cleanup, while the user's tokens and data still exist. The
      // cleanup does not wait for it: a slow or failing handler cannot keep the user signed in, it
      // decides just when and what the app hears.
      handler->signOut(self->authMethod(),
                       dizodi::detail::fromHandler(self->context_.queue,
                                                   [state](KVXAuthResponse response, std::optional<KVXError> error) {
                                                     state->report.emplace(response, std::move(error));
                                                     state->deliver();
                                                   }));
    } else {
      // With no handler there is nothing to wait for, so the report is filled in now and the
      // deliver() after the cleanup sends it.
      state->report.emplace(KVXAuthResponse::success, std::nullopt);
    }
    self->forgetSignedInUser();
    state->forgotten = true;
    state->deliver();
  });
}

// Left entirely to the handler: `text` goes through as given, without the email check that
// validate makes.
void KVXAuthServices::resetPassword(const std::string& text, dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  runOnQueue(*context_.queue, [self = keepAlive(), text, completion = std::move(completion)]() mutable {
    auto handler = self->customAuth();
    if (!handler) {
      return dizodi::detail::report(completion, KVXAuthResponse::failure, KVXError::undefinedAuthMethod());
    }
    handler->resetPassword(text, dizodi::detail::fromHandler(self->context_.queue, std::move(completion)));
  });
}

// Goes straight to the platform through the router; no handler is needed. The callback holds the
// service until the answer arrives.
void KVXAuthServices::requestKivoVerifyCode(const std::string& email, dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  if (auto gone = ownerGone()) return dizodi::detail::report(completion, KVXAuthResponse::failure, std::move(gone));
  context_.router.request<KVXKivoAuthTokenResponse>(
      KVXApiRouter::requestOTPWithKivo({{"email", email}}),
      [self = keepAlive(), completion = std::move(completion)](std::optional<KVXKivoAuthTokenResponse> answer,
                                                               std::optional<KVXError> error) {
        using dizodi::detail::report;
        if (error) return report(completion, KVXAuthResponse::failure, std::move(error));
        // Success has to be stated: a missing answer, or one whose `success` is not true, falls
        // through to the failure below.
        if (answer && answer->success == true) return report(completion, KVXAuthResponse::success, std::nullopt);
        report(completion, KVXAuthResponse::failure, dizodi::detail::emptyMessageError());
      });
}

void KVXAuthServices::verifyKivoAuthenCode(const std::string& code, dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  // Sends the code without a `newpassword`, which is what sets the check apart from the reset.
  resetKivoPassword({{"code", code}}, std::move(completion));
}

void KVXAuthServices::resetKivoPasswordWith(const std::string& code, const std::string& newPassword,
                                            dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  resetKivoPassword({{"code", code}, {"newpassword", newPassword}}, std::move(completion));
}

// Both the code check and the reset: an answer that says `success: false` is
// a failure (the platform refused the code), not a success.
void KVXAuthServices::resetKivoPassword(dizodi::Params params, dizodi::AuthCompletion completion) {
  if (auto gone = ownerGone()) return dizodi::detail::report(completion, KVXAuthResponse::failure, std::move(gone));
  context_.router.request<KVXKivoAuthTokenResponse>(
      KVXApiRouter::verifyOTPWithKivo(std::move(params)),
      [self = keepAlive(), completion = std::move(completion)](std::optional<KVXKivoAuthTokenResponse> answer,
                                                               std::optional<KVXError> error) {
        using dizodi::detail::report;
        if (error) return report(completion, KVXAuthResponse::failure, std::move(error));
        // Here just a missing answer or an explicit false fails, whereas requestKivoVerifyCode
        // demands true.
        if (!answer || answer->success == false) {
          return report(completion, KVXAuthResponse::failure, dizodi::detail::emptyMessageError());
        }
        report(completion, KVXAuthResponse::success, std::nullopt);
      });
}

// Tells a late callback whether its result may still be used. `session` must be read when the call
// starts, not in the callback: if it was 4 then and the router now says 5, the result belongs to a
// past session and the answer is unAuthenticated; still 4 gives no error. It reads members, so
// callers holding a raw pointer must ask life.gone() first.
std::optional<KVXError> KVXAuthServices::lateAnswerError(std::uint64_t session) const {
  if (auto gone = ownerGone()) return gone;
  if (context_.router.session() != session) return KVXError::unAuthenticated();
  return std::nullopt;
}

// Two handler steps in a row: the user goes into the cache, then the access token goes into the
// router's context, directly or through the exchange. Success is reported after the token is in
// place, which signInChain relies on.
void KVXAuthServices::getUserInfo(dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  if (auto gone = ownerGone()) {
    if (completion) completion(std::move(gone));
    return;
  }
  auto handler = customAuth();
  if (!handler) {
    if (completion) completion(KVXError::undefinedAuthMethod());
    return;
  }
  // The step ends with the session it began in: a sign-out while the handler
  // or the token's exchange is under way ends it at once (from a task posted
  // after the sign-out) with "You are not logged in", and what comes later
  // changes nothing. So does the release of the service: "The library
  // instance of this service is gone", and the handler's late answers touch
  // nothing of it (they do not keep it either).
  const dizodi::detail::SessionScope scope(context_.router, context_.cache);
  const dizodi::detail::SessionHeldCompletion<bool> held(
      scope, context_.queue,
      [completion = dizodi::detail::heldByService(life_.mark(), context_.queue, std::move(completion))](
          std::optional<bool>, std::optional<KVXError> error) {
        if (completion) completion(std::move(error));
      });
  // Handler callbacks finish through this, so once a sign-out or the service's release has taken
  // the completion, their later results are dropped.
  const dizodi::ErrorCompletion end = [held](std::optional<KVXError> error) {
    if (auto taken = held.take(); taken && *taken) (*taken)(std::nullopt, std::move(error));
  };
  // A user who signed out meanwhile is not brought back by a late answer.
  const auto session = context_.router.session();
  handler->getUserInfo(
      authMethod(),
      onQueueOnce<std::optional<KVXUser>, std::optional<KVXError>>(
          context_.queue, [weak = weak_from_this(), self = this, life = life_.mark(), session, end](
                              std::optional<KVXUser> user, std::optional<KVXError>) {
            // `life` is asked before `self` is touched. A failed lock of `weak` would not be
            // enough to tell, since it is also empty for a living service that no shared_ptr
            // manages.
            if (life.gone()) return end(dizodi::detail::serviceGone());
            const auto keep = weak.lock();  // while it runs, when it is shared
            if (auto late = self->lateAnswerError(session)) {
              end(std::move(late));
              return;
            }
            self->context_.cache.setUserInfo(std::move(user));
            auto handler = self->customAuth();  // it may have been replaced meanwhile
            if (!handler) {
              end(KVXError::undefinedAuthMethod());
              return;
            }
            handler->getAccessToken(
                self->authMethod(),
                onQueueOnce<std::optional<std::string>, std::optional<KVXError>>(
                    self->context_.queue,
                    [weak, self, life, session, end](std::optional<std::string> token, std::optional<KVXError> error) {
                      if (life.gone()) return end(dizodi::detail::serviceGone());
                      const auto keep = weak.lock();  // while it runs, when it is shared
                      if (auto late = self->lateAnswerError(session)) {
                        end(std::move(late));
                      } else if (!token) {
                        // A missing token is a failure even when the handler gave no error:
                        // passing on an empty error would read as success.
                        end(error ? std::move(error) : KVXError::unAuthenticated());
                      } else if (!self->authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>()) {
                        // Outside the partner method the handler's token is already the access
                        // token. A partner token is not, so it goes to exchangeToken, and the
                        // platform's answer supplies the token that is stored.
                        self->context_.router.context().setAccessToken(std::move(token));
                        end(std::nullopt);
                      } else {
                        self->exchangeToken(*token, end);
                      }
                    }));
          }));
}

// getUserInfo has checked the method before it calls this; the check here gives other callers an
// error instead of sending a token the platform exchange is not meant for.
void KVXAuthServices::exchangeToken(const std::string& token, dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  if (!authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>()) {
    if (completion) {
      completion(KVXError::custom("Authenticate Method not match for using exchange token", KVXErrorCode::unknow));
    }
    return;
  }
  requestPlatformToken(token, "CUSTOM_TOKEN", std::move(completion));
}

// Wraps a refresh's completion so that a failure also signs the user out locally. `refused` is
// read now, when the refresh starts, and compared on failure: if it was "A" and the session still
// has "A", the session ends; if a new sign-in has put "B" there, it stays. With no token at the
// start there is nothing to end.
dizodi::ErrorCompletion KVXAuthServices::endingSessionOnFailure(dizodi::ErrorCompletion completion) {
  // The session refused is the one whose access token the requests carried:
  // after a sign-out, or a sign-in meanwhile, there is another session (or
  // none), which this failure does not end.
  auto sessionToken = [](const KVXAuthServices& self) {
    auto token = self.context_.router.context().accessToken();
    return token ? token : dizodi::detail::rememberedToken(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY);
  };
  // Nothing of a service released meanwhile is touched.
  return [weak = weak_from_this(), self = this, life = life_.mark(), sessionToken, refused = sessionToken(*this),
          completion = std::move(completion)](std::optional<KVXError> error) {
    const auto keep = weak.lock();  // while it runs, when it is shared
    // life.gone() has to come first, since the later conditions use `self`.
    if (!life.gone() && error && refused && !self->ownerGone() && sessionToken(*self) == refused) {
      dizodi::logLine("DIZodi: the session ended: its access token was refused and no refresh token is kept");
      // Forgetting comes before the completion, so a sign-in the app starts from there is not
      // wiped out.
      self->forgetSignedInUser();
    }
    if (completion) completion(std::move(error));
  };
}

// Gets a new access token, at the platform for the partner method and from the handler otherwise.
// No error in the completion means the token is already in the router's context, as the repeated
// request needs it there.
void KVXAuthServices::refreshAccessToken(dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  if (auto gone = ownerGone()) {
    if (completion) completion(std::move(gone));
    return;
  }
  const auto method = authMethod();
  const bool platformTokens =
      method.is<KVXAuthMethod::withPartnerAuthenticateMethod>() || method.is<KVXAuthMethod::withKivoAuthenticate>();
  // Checked before the refresh starts, because its answer may change what is remembered. While a
  // refresh token is kept, a failed refresh leaves the session alone and the app can try again.
  if (platformTokens && !dizodi::detail::rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY)) {
    completion = endingSessionOnFailure(std::move(completion));
  }
  if (authMethod().is<KVXAuthMethod::withPartnerAuthenticateMethod>()) {
    // With no refresh token kept the request still goes out with an empty one; its error then
    // passes through the wrapper set above, which ends the session.
    auto refresh = dizodi::detail::rememberedToken(KVX_KIVO_AUTH_REFRESH_TOKEN_KEY).value_or(std::string());
    requestPlatformToken(refresh, "REFRESH_TOKEN", std::move(completion));
    return;
  }
  auto handler = customAuth();
  if (!handler) {
    if (completion) completion(KVXError::undefinedAuthMethod());
    return;
  }
  handler->refreshAccessToken(
      authMethod(), onQueueOnce<std::optional<std::string>, std::optional<KVXError>>(
                        context_.queue,
                        [weak = weak_from_this(), self = this, life = life_.mark(), session = context_.router.session(),
                         completion](std::optional<std::string> token, std::optional<KVXError> error) {
                          // Released meanwhile: its release ended the refresh, and nothing
                          // of it is touched.
                          if (life.gone()) {
                            if (completion) completion(dizodi::detail::serviceGone());
                            return;
                          }
                          const auto keep = weak.lock();  // while it runs, when it is shared
                          // A user who signed out meanwhile: the token is not theirs to keep.
                          if (auto late = self->lateAnswerError(session)) {
                            if (completion) completion(std::move(late));
                            return;
                          }
                          if (!error && token) {
                            auto& cache = self->context_.cache;
                            // The cached user carries a token of its own, so it is updated with
                            // the context's to keep them equal. The copy must come before
                            // setAccessToken, which moves the token away. Without a cached user
                            // just the context changes.
                            if (auto user = cache.userInfo()) {
                              user->token = token;
                              cache.setUserInfo(std::move(user));
                            }
                            self->context_.router.context().setAccessToken(std::move(token));
                            if (completion) completion(std::nullopt);
                            return;
                          }
                          // An answer with neither token nor error becomes unAuthenticated; an
                          // empty error would tell the router to repeat its request with the old
                          // token.
                          if (completion) completion(error ? std::move(error) : KVXError::unAuthenticated());
                        }));
}
