// The partner account's phone-number flow of the authentication service.
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/partner_authen_response.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/account/account_settings.h"
#include "dizodi/records/account/partner_update_info.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/account/kivo_authen_handler.h"

namespace {

// An empty completion is allowed: the outcome is then dropped. Every outcome in this flow passes
// through here except the one signIn takes over in verifyPartnerSecureCode.
void report(const dizodi::AuthCompletion& completion, KVXAuthResponse response, std::optional<KVXError> error) {
  if (completion) completion(response, std::move(error));
}

// Only an absent message gets the general text. A message that is present but empty stays empty.
KVXError failureWith(const std::optional<std::string>& message) {
  return KVXError::custom(message.value_or("An error occurred, please try again later"), KVXErrorCode::unknow);
}

// "0..." becomes "+84..." (one zero only); every other text is sent as given.
std::string normalisedPhone(const std::string& phone) {
  // The empty check must come first, since front() on an empty string is undefined. "0912" becomes
  // "+84912" and "00912" becomes "+840912", while "+84912" and "84912" pass unchanged.
  if (!phone.empty() && phone.front() == '0') return "+84" + phone.substr(1);
  return phone;
}

// The partner account API's base URL: its host with the configured base path.
std::string partnerAccountURL(const KVXRouter& router) {
  // Host and base path are looked up again for each request, so neither is kept between calls.
  const auto origin = dizodi::detail::hostOrigin(router.context().hostSettings()->partnerAccountAPI);
  if (origin.empty()) return {};  // fails to build: nothing is sent
  return origin + "/" + dizodi::accountSettings()->partnerAccountBasePath;
}

// The answer's message: its msg, else its e.
std::optional<std::string> messageOf(const KVXPartnerAuthenResponse& answer) {
  // Presence decides, not content: an empty msg still wins over e. With both absent the result is
  // empty and failureWith supplies its general text.
  return answer.msg ? answer.msg : answer.e;
}

}  // namespace

// The owner and method checks run inside the queued task, not on the caller's thread, so they see
// the state at the time the request is made. A refusal therefore also arrives through the
// completion, from the queue.
void KVXAuthServices::requestPartnerSecureCode(const std::string& phone, dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(
      *context_.queue,
      dizodi::detail::stepOfThisCall([self = keepAlive(), phone, completion = std::move(completion)]() mutable {
        // This check has to precede any use of context_, because the router belongs to the facade
        // and must not be touched once that is gone.
        if (auto gone = self->ownerGone()) return report(completion, KVXAuthResponse::failure, std::move(gone));
        if (!self->authMethod().is<KVXAuthMethod::withParnerToken>()) {
          return report(completion, KVXAuthResponse::failure, dizodi::detail::kivoMethodMismatch());
        }
        // The answer callback holds only a copy of the completion, as nothing in the service is
        // needed once the answer is in.
        self->context_.router.request<KVXPartnerAuthenResponse>(
            KVXApiRouter::requestPartnerOTP({{"phone", normalisedPhone(phone)}},
                                            partnerAccountURL(self->context_.router)),
            [completion](std::optional<KVXPartnerAuthenResponse> answer, std::optional<KVXError> error) {
              if (error) return report(completion, KVXAuthResponse::failure, std::move(error));
              if (!answer) return report(completion, KVXAuthResponse::failure, failureWith(std::nullopt));
              // The code inside the answer decides, so a request that went through can still fail
              // here: an answer with code 200 is reported as a failure with its msg or e.
              if (answer->code == 202) return report(completion, KVXAuthResponse::success, std::nullopt);
              report(completion, KVXAuthResponse::failure, failureWith(messageOf(*answer)));
            },
            dizodi::detail::ErrorBodyKind::partner);
      }));
}

// Success is never reported directly here: a usable login token hands the completion to signIn,
// and every other outcome is a failure. The completion must go one way or the other, or it would
// be called twice.
void KVXAuthServices::verifyPartnerSecureCode(const std::string& phone, const std::string& secureCode,
                                              dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(
      *context_.queue, dizodi::detail::stepOfThisCall([self = keepAlive(), phone, secureCode,
                                                       completion = std::move(completion)]() mutable {
        if (auto gone = self->ownerGone()) return report(completion, KVXAuthResponse::failure, std::move(gone));
        if (!self->authMethod().is<KVXAuthMethod::withParnerToken>()) {
          return report(completion, KVXAuthResponse::failure, dizodi::detail::kivoMethodMismatch());
        }
        // The phone is normalised just as in requestPartnerSecureCode, so "0912" typed in both
        // steps names the same number, "+84912", in both requests.
        self->context_.router.request<KVXPartnerAuthenResponse>(
            KVXApiRouter::verifyPartnerOTP({{"phone", normalisedPhone(phone)}, {"otp_code", secureCode}},
                                           partnerAccountURL(self->context_.router)),
            [self, completion](std::optional<KVXPartnerAuthenResponse> answer, std::optional<KVXError> error) {
              if (error) return report(completion, KVXAuthResponse::failure, std::move(error));
              if (!answer) return report(completion, KVXAuthResponse::failure, failureWith(std::nullopt));
              // An empty login token counts as none, so signIn is not started with a blank token.
              if (answer->loginToken && !answer->loginToken->empty()) {
                // From here on the sign-in reports.
                return self->signIn(KVXAuthMethod::withParnerToken{*answer->loginToken}, completion);
              }
              report(completion, KVXAuthResponse::failure, failureWith(messageOf(*answer)));
            },
            dizodi::detail::ErrorBodyKind::partner);
      }));
}

// The new password travels as given under "pwd". Nothing is stored here, and the remembered tokens
// stay as they are.
void KVXAuthServices::updatePartnerPassword(const std::string& password, dizodi::AuthCompletion completion) {
  const auto serviceCall = life_.call();
  dizodi::detail::runOnQueue(
      *context_.queue,
      dizodi::detail::stepOfThisCall([self = keepAlive(), password, completion = std::move(completion)]() mutable {
        if (auto gone = self->ownerGone()) return report(completion, KVXAuthResponse::failure, std::move(gone));
        if (!self->authMethod().is<KVXAuthMethod::withParnerToken>()) {
          return report(completion, KVXAuthResponse::failure, dizodi::detail::kivoMethodMismatch());
        }
        self->context_.router.request<KVXPartnerUpdateInfoResponse>(
            KVXApiRouter::updatePartnerPassword({{"pwd", password}}, partnerAccountURL(self->context_.router)),
            [completion](std::optional<KVXPartnerUpdateInfoResponse> answer, std::optional<KVXError> error) {
              if (error) return report(completion, KVXAuthResponse::failure, std::move(error));
              if (!answer) return report(completion, KVXAuthResponse::failure, failureWith(std::nullopt));
              // Anything but an explicit true is a failure, reported with the answer's msg or,
              // without one, the general text.
              if (answer->success == true) return report(completion, KVXAuthResponse::success, std::nullopt);
              report(completion, KVXAuthResponse::failure, failureWith(answer->msg));
            },
            dizodi::detail::ErrorBodyKind::partner);
      }));
}
