/*
 * Answers the request for a user's extra information with an error, before the call returns.
 */
#include "dizodi/account/user_services.h"

void KVXUserServices::getUserExtraInfo(KVXCompletion<KVXUserExtraInfo> completion) {
  if (completion) {
    completion(std::nullopt,
               KVXError::custom("The user's extra information is not available in this build", KVXErrorCode::unknow));
  }
}
