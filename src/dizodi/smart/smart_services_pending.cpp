// Operations of the smart service that this build does not offer yet: each
// completes at once with an error saying so.
#include <string>

#include "dizodi/smart/smart_services.h"

namespace {
// A template because the completions differ in their result: a bool for setting the mode, other
// types for reading it, for running a smart and for the two that yield a smart. Each has to accept
// std::nullopt as its first argument and a KVXError as its second.
template <class Completion>
void notAvailable(const Completion& completion, const char* what) {
  if (completion) {
    completion(std::nullopt, KVXError::custom(std::string(what) + " is not available in this build",
                                              KVXErrorCode::unknow));
  }
}
}  // namespace

void KVXSmartServices::setSmartTriggerMode(const std::string&, bool, std::optional<std::int64_t>,
                                           KVXCompletion<bool> completion) {
  notAvailable(completion, "Setting a smart's trigger mode");
}
void KVXSmartServices::getSmartTriggerMode(const std::string&, KVXSmartTriggerModeCompletion completion) {
  notAvailable(completion, "Reading a smart's trigger mode");
}
void KVXSmartServices::activeSmart(const KVXSmart&, KVXSmartActivationCompletion completion) {
  notAvailable(completion, "Running a smart");
}
void KVXSmartServices::convertToSmartAutomationFrom(const KVXAutomation&, const std::string&,
                                                    KVXSmartCompletion completion) {
  notAvailable(completion, "Converting an automation to a smart");
}
// Of the four callbacks only the last one is named and run, once, with the error. The earlier
// smart completion, the trigger completion and the command handler are never called, so a caller
// must wait on the last alone.
void KVXSmartServices::addSmartAutomation(const std::optional<std::string>&, KVXSmartAutomationType,
                                          const std::vector<KVXSmartTrigger>&, const std::vector<KVXSmartCmd>&,
                                          KVXSmartCompletion, KVXSmartTriggerCompletion, KVXSmartCmdHandler,
                                          KVXSmartCompletion completion) {
  notAvailable(completion, "Adding a smart automation");
}
