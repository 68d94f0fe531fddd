// Automation triggers put onto an existing smart through the smart service,
// one trigger at a time.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/rest/request_call.h"
#include "dizodi/rest/router.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/smart/smart_services.h"

namespace {

KVXError automationError(const char* message) { return KVXError::custom(message, KVXErrorCode::unknow); }

// The smart with each returned trigger in place of the first one with its
// uuid (two absent uuids match), else appended.
KVXSmart withTriggers(KVXSmart smart, const std::vector<KVXSmartTrigger>& returned) {
  auto triggers = smart.triggers.value_or(std::vector<KVXSmartTrigger>{});
  for (const auto& trigger : returned) {
    auto same = std::ranges::find_if(triggers, [&](const KVXSmartTrigger& t) { return t.uuid == trigger.uuid; });
    if (same != triggers.end()) {
      *same = trigger;
    } else {
      triggers.push_back(trigger);
    }
  }
  smart.triggers = std::move(triggers);
  return smart;
}

// Sends `pending` one after the other through `sendOne`, each only once the
// one before it came back with a trigger and no error; completes once.
struct TriggerChain : std::enable_shared_from_this<TriggerChain> {
  using SendOne = std::function<void(const KVXSmartTrigger&, dizodi::SmartTriggerCompletion)>;

  KVXSmart smart;
  std::vector<KVXSmartTrigger> pending;
  std::vector<KVXSmartTrigger> returned;
  SendOne sendOne;
  dizodi::SmartCompletion completion;
  // The session the chain began in: each trigger goes out in it alone.
  std::optional<dizodi::detail::SessionMark> session;

  void next() {
    if (returned.size() == pending.size()) return finish(withTriggers(smart, returned), std::nullopt);
    const bool made = dizodi::detail::chainLink(*session, [&] {
      sendOne(pending[returned.size()],
              [self = shared_from_this()](std::optional<KVXSmartTrigger> trigger, std::optional<KVXError> error) {
                if (error) return self->finish(std::nullopt, std::move(error));
                if (!trigger)
                  return self->finish(std::nullopt, automationError("something wrong. please try again later"));
                self->returned.push_back(std::move(*trigger));
                self->next();
              });
    });
    if (!made) finish(std::nullopt, KVXError::unAuthenticated());
  }

  void finish(std::optional<KVXSmart> result, std::optional<KVXError> error) {
    auto done = std::exchange(completion, nullptr);
    if (done) done(std::move(result), std::move(error));
  }
};

}  // namespace

void KVXAutomationServices::addSmartTrigger(const KVXSmart& toSmart, KVXAutomationEventType automationType,
                                            const std::vector<KVXSmartTrigger>& triggers,
                                            dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  putTriggers(false, toSmart, automationType, triggers, std::move(completion));
}

void KVXAutomationServices::updateSmartTrigger(const KVXSmart& toSmart, KVXAutomationEventType automationType,
                                               const std::vector<KVXSmartTrigger>& triggers,
                                               dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  putTriggers(true, toSmart, automationType, triggers, std::move(completion));
}

void KVXAutomationServices::putTriggers(bool update, const KVXSmart& toSmart, KVXAutomationEventType automationType,
                                        const std::vector<KVXSmartTrigger>& triggers,
                                        dizodi::SmartCompletion completion) {
  auto fail = [&](const char* message) {
    if (completion) completion(std::nullopt, automationError(message));
  };
  if (!toSmart.smid) return fail("smid cannot be nil");
  std::vector<KVXSmartTrigger> pending;
  if (automationType == KVXAutomationEventType::StairSwitch) {
    if (triggers.size() != 2) return fail("Stair Switch Automation require 2 trigger to create");
    pending = triggers;
  } else {
    // The update reports the missing trigger too instead of never completing.
    if (triggers.empty()) return fail("Notification Automation require 1 trigger to create");
    pending = {triggers.front()};
  }
  auto smartServices = smart_ ? smart_() : nullptr;
  if (!smartServices) return fail("The smart service is not available");

  auto chain = std::make_shared<TriggerChain>();
  chain->session = context_.router.sessionMark();
  chain->smart = toSmart;
  chain->pending = std::move(pending);
  chain->completion = std::move(completion);
  if (update) {
    chain->sendOne = [smartServices, smart = toSmart](const KVXSmartTrigger& t, dizodi::SmartTriggerCompletion done) {
      smartServices->updateSmartTrigger(smart, t, std::move(done));
    };
  } else {
    chain->sendOne = [smartServices, uuid = toSmart.uuid.value_or(std::string())](const KVXSmartTrigger& t,
                                                                                  dizodi::SmartTriggerCompletion done) {
      smartServices->addSmartTrigger(uuid, t, std::move(done));
    };
  }
  chain->next();
}
