// Automation triggers put onto an existing smart through the smart service,
// one trigger at a time.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/internal/service_gone.h"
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
  // The services of the call that began the chain (each link is made from
  // the answer of the one before, which carries them): none is made once one
  // of them went.
  std::optional<dizodi::detail::ServiceMark> service;

  void next() {
    if (returned.size() == pending.size()) return finish(withTriggers(smart, returned), std::nullopt);
    if (service->gone()) return finish(std::nullopt, dizodi::detail::serviceGone());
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
  chain->service = life_.callMark();
  chain->smart = toSmart;
  chain->pending = std::move(pending);
  // The release of the service ends the call at once.
  chain->completion = dizodi::detail::heldByService(chain->service, context_.queue, std::move(completion));
  // The chain does not keep the smart service: the app's release of it ends
  // the trigger under way, and the chain with it.
  const std::weak_ptr<KVXiSmartServices> smarts = smartServices;
  if (update) {
    chain->sendOne = [smarts, smart = toSmart](const KVXSmartTrigger& t, dizodi::SmartTriggerCompletion done) {
      if (auto s = smarts.lock()) return s->updateSmartTrigger(smart, t, std::move(done));
      dizodi::detail::endGone(done);
    };
  } else {
    chain->sendOne = [smarts, uuid = toSmart.uuid.value_or(std::string())](const KVXSmartTrigger& t,
                                                                           dizodi::SmartTriggerCompletion done) {
      if (auto s = smarts.lock()) return s->addSmartTrigger(uuid, t, std::move(done));
      dizodi::detail::endGone(done);
    };
  }
  chain->next();
}
