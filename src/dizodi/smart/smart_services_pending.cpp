// Operations of the smart service that this build does not offer yet: each
// completes at once with an error saying so.
#include <string>

#include "dizodi/smart/smart_services.h"

namespace {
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
void KVXSmartServices::addSmartCmd(const std::string&, const std::string&, const std::vector<std::string>&,
                                   const KVXSmartCmdValue&, KVXSmartCmdCompletion completion) {
  notAvailable(completion, "Adding a smart command");
}
void KVXSmartServices::addSmartCmd(const std::string&, const std::string&,
                                   const std::map<std::string, KVXSmartCmdValue>&, KVXSmartCmdCompletion completion) {
  notAvailable(completion, "Adding a smart command");
}
void KVXSmartServices::deleteSmartCmd(const std::string&, KVXSmartCmdCompletion completion) {
  notAvailable(completion, "Deleting a smart command");
}
void KVXSmartServices::updateSmartCmd(const std::string&, const KVXSmartCmd&, KVXSmartCmdCompletion completion) {
  notAvailable(completion, "Updating a smart command");
}
void KVXSmartServices::addSmartTrigger(const std::string&, const KVXSmartTrigger&,
                                       KVXSmartTriggerCompletion completion) {
  notAvailable(completion, "Adding a smart trigger");
}
void KVXSmartServices::addSmartTrigger(const std::string&, KVXAutomationEventType,
                                       const std::vector<KVXSmartTriggerEventType>&, const std::string&, std::int64_t,
                                       const std::string&, std::optional<std::vector<std::int64_t>>,
                                       std::optional<std::int64_t>, KVXSmartTriggerType,
                                       KVXSmartTriggerCompletion completion) {
  notAvailable(completion, "Adding a smart trigger");
}
void KVXSmartServices::updateSmartTrigger(const KVXSmart&, const KVXSmartTrigger&,
                                          KVXSmartTriggerCompletion completion) {
  notAvailable(completion, "Updating a smart trigger");
}
void KVXSmartServices::convertToSmartAutomationFrom(const KVXAutomation&, const std::string&,
                                                    KVXSmartCompletion completion) {
  notAvailable(completion, "Converting an automation to a smart");
}
void KVXSmartServices::addSmartAutomation(const std::optional<std::string>&, KVXSmartAutomationType,
                                          const std::vector<KVXSmartTrigger>&, const std::vector<KVXSmartCmd>&,
                                          KVXSmartCompletion, KVXSmartTriggerCompletion, KVXSmartCmdHandler,
                                          KVXSmartCompletion completion) {
  notAvailable(completion, "Adding a smart automation");
}
