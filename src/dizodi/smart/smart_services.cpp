/*
 * Turns both trigger operations down without doing any work: the smart and the trigger go unread,
 * and one helper calls the completion before the method returns, with no trigger and an error that
 * names the operation attempted.
 */
#include "dizodi/smart/smart_services.h"

namespace {
void notAvailable(const KVXSmartTriggerCompletion& completion, const char* what) {
  if (completion) {
    completion(std::nullopt, KVXError::custom(std::string(what) + " is not available in this build",
                                              KVXErrorCode::unknow));
  }
}
}  // namespace

void KVXSmartServices::addSmartTrigger(const std::string&, const KVXSmartTrigger&,
                                       KVXSmartTriggerCompletion completion) {
  notAvailable(completion, "Adding a smart trigger");
}

void KVXSmartServices::updateSmartTrigger(const KVXSmart&, const KVXSmartTrigger&,
                                          KVXSmartTriggerCompletion completion) {
  notAvailable(completion, "Updating a smart trigger");
}
