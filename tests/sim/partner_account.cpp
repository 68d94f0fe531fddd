/*
 * Stands in for a partner's sign-in kit, with token_ as its whole session: signIn fills it from
 * the cloud, getAccessToken hands it out, signOut empties it, and an empty token means not signed
 * in. Each call completes before it returns.
 */
#include "sim/partner_account.h"

namespace dizodi::sim {

void PartnerAccount::getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> completion) {
  if (token_.empty()) return completion(std::nullopt, KVXError::unAuthenticated());
  completion(token_, std::nullopt);
}

void PartnerAccount::refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> completion) {
  completion(std::nullopt, KVXError::custom("the partner kit does not refresh", KVXErrorCode::unknow));
}

void PartnerAccount::signIn(const KVXAuthMethod&, dizodi::AuthCompletion completion) {
  // A refusal leaves token_ alone, so a token from an earlier sign-in is still handed out.
  if (!next_ || wrong_) {
    log_.add("partner: refuses the sign-in of " + (next_ ? next_->id : std::string("nobody")));
    return completion(KVXAuthResponse::failure, KVXError::custom("wrong password", KVXErrorCode::unknow));
  }
  token_ = cloud_.partnerToken(*next_);
  log_.add("partner: " + next_->id + " signed in");
  completion(KVXAuthResponse::success, std::nullopt);
}

void PartnerAccount::signOut(const KVXAuthMethod&, dizodi::AuthCompletion completion) {
  token_.clear();
  completion(KVXAuthResponse::success, std::nullopt);
}

}  // namespace dizodi::sim
