// The two multi-step flows: an automation turned into a smart, and a whole
// smart automation created in one call. Each step starts from the previous
// step's completion; every next step is posted to the library queue, so a
// step that fails at once never nests the rest of the chain.
#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/smart/internal/smart_service_helpers.h"
#include "dizodi/services/smart/smart_requests.h"
#include "dizodi/services/smart/smart_services.h"

namespace requests = dizodi::smart;
using CmdMap = std::map<std::string, KVXSmartCmdValue>;

namespace {

KVXError conversionError(KVXErrorCode code) { return KVXError::custom("", code); }

std::optional<std::string> selectedLocationId(const KVXDataManager& cache) {
  auto selected = cache.selectedLocation();
  return selected ? selected->uuid : std::nullopt;
}

// A number of a colour part as an integer, truncated toward zero; nothing
// when it is not finite or has no 64-bit form.
std::optional<std::int64_t> truncated(const std::optional<double>& part) {
  if (!part) return 0;
  const double t = std::trunc(*part);
  if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

template <class E>
std::int64_t rawOr0(const std::optional<E>& e) {
  return e ? static_cast<std::int64_t>(dizodi::rawValue(*e)) : 0;
}

}  // namespace

namespace dizodi::smart {

// The smart automation kind of an automation's event.
std::optional<KVXSmartAutomationType> conversionType(const KVXAutomation& automation) {
  using E = KVXAutomationEventType;
  using T = KVXSmartAutomationType;
  auto event = automation.event ? dizodi::fromRawValue<E>(*automation.event) : std::nullopt;
  if (!event) return std::nullopt;
  switch (*event) {
    case E::StairSwitch:
      return T::TYPE_STAIR_SWITCH;
    case E::Notification:
      return T::TYPE_NOTIFICATION;
    case E::SelfReverse:
      return T::TYPE_SELF_REVERSE;
    case E::MotionEvent: {
      auto state = automation.val1 ? automation.val1 : automation.val2;
      if (state == dizodi::rawValue(KVXEventStateType::NoMotion)) return T::TYPE_NOMOTION_DETECTED;
      if (state == dizodi::rawValue(KVXEventStateType::NoMotionFromMotion)) return T::TYPE_NOMOTION_DETECTED_SIMULATE;
      return T::TYPE_MIX_OR;
    }
    default:
      return T::TYPE_MIX_OR;
  }
}

// The value a converted command carries: the scenario value's type, then the
// kind's parameters; nothing when the kind is unknown or a colour part does
// not fit.
std::optional<KVXSmartCmdValue> conversionValue(const KVXCmd& cmd) {
  if (!cmd.value || !cmd.value->type) return std::nullopt;
  auto kind = cmd.value->cmdType();
  if (!kind) return std::nullopt;
  std::vector<std::int64_t> words{*cmd.value->type};
  using K = KVXSmartCmdType;
  if (auto v = kind->as<K::openClose>()) words.push_back(dizodi::rawValue(v->value));
  if (auto v = kind->as<K::onOff>()) words.push_back(v->isOn ? 1 : 0);
  if (auto v = kind->as<K::brightnessKelvin>()) {
    words.push_back(v->b.value_or(0));
    words.push_back(v->k.value_or(0));
  }
  if (auto v = kind->as<K::color>()) {
    for (const auto& part : {v->h, v->s, v->v}) {
      auto word = truncated(part);
      if (!word) return std::nullopt;
      words.push_back(*word);
    }
  }
  if (auto v = kind->as<K::controlAirConditioner>()) {
    words.insert(words.end(), {v->isOn.value_or(false) ? 1 : 0, rawOr0(v->mode), v->temperature.value_or(0),
                               rawOr0(v->fan), rawOr0(v->swing), v->other.value_or(0)});
  }
  if (auto v = kind->as<K::startStop>()) words.push_back(dizodi::rawValue(v->value));
  if (auto v = kind->as<K::actWithGenericNumber>()) words.push_back(v->value);
  KVXSmartCmdValue value;
  value.cmd = std::move(words);
  value.delay = cmd.delay;
  value.reversing = 0;
  return value;
}

}  // namespace dizodi::smart

// ---- an automation turned into a smart ----

namespace {

struct Conversion : std::enable_shared_from_this<Conversion> {
  std::weak_ptr<KVXSmartServices> service;
  KVXDataManager* cache = nullptr;
  KVXRouter* router = nullptr;
  std::optional<dizodi::detail::SessionMark> session;
  // The services of the call: each link is made from it.
  std::optional<dizodi::detail::ServiceMark> services;
  std::shared_ptr<dizodi::platform::Scheduler> queue;
  std::function<std::shared_ptr<KVXiAutomationServices>()> automationSource;
  std::function<void(const KVXSmartTrigger&, const KVXSmart&, std::function<void()>)> unbindTrigger;
  KVXAutomation automation;
  dizodi::SmartCompletion completion;
  KVXSmart smart;
  std::optional<KVXSmartTrigger> trigger;
  std::vector<std::string> addedCmds;
  // The command stage: the commands and targets still to add.
  std::vector<KVXCmd> cmds;
  std::size_t cmdAt = 0;
  std::set<std::string> doneCmdIds;
  std::vector<KVXScenarioTarget> targets;
  std::size_t targetAt = 0;
  std::set<std::string> doneTargetIds;
  KVXSmartCmdValue value;

  std::shared_ptr<KVXiAutomationServices> automationService() const {
    return automationSource ? automationSource() : nullptr;
  }
  // The next link, posted: made only while the session the conversion began
  // in is on (a sign-out meanwhile ends it with "You are not logged in").
  // Nor once the call's service went: the release ended the conversion.
  void next(void (Conversion::*step)()) {
    queue->post([self = shared_from_this(), step] {
      if (self->services->gone()) return self->fail(dizodi::detail::serviceGone());
      if (!dizodi::detail::chainLink(*self->session, [&] {
            const dizodi::detail::ServiceCall call(self->services);
            ((*self).*step)();
          })) {
        self->fail(KVXError::unAuthenticated());
      }
    });
  }

  void addTrigger() {
    using E = KVXAutomationEventType;
    const auto location = smart.locID ? smart.locID : selectedLocationId(*cache);
    const auto event = automation.event ? dizodi::fromRawValue<E>(*automation.event) : std::nullopt;
    const auto state = automation.val1 ? dizodi::fromRawValue<KVXEventStateType>(*automation.val1) : std::nullopt;
    const auto triggerEvent = state ? KVXSmartTriggerEventType::fromEventState(*state) : std::nullopt;
    auto automations = automationService();
    if (!location || !automation.deviceID || !automation.element || !event || !triggerEvent || !automations) {
      return fail(conversionError(KVXErrorCode::convert_smart_automation_init_trigger_failed));
    }
    const auto user = cache->userInfo();
    KVXSmartTrigger built(std::nullopt, *event, {*triggerEvent}, *automation.element, std::nullopt, std::nullopt,
                          std::nullopt, *automation.deviceID, *location, *smart.uuid, std::nullopt, std::nullopt,
                          KVXSmartTriggerType::OWNER, cache->deviceWithUuid(automation.deviceID),
                          user ? user->userId : std::nullopt);
    automations->addSmartTrigger(
        smart, E::Notification, {built},
        [self = shared_from_this()](std::optional<KVXSmart> withTrigger, std::optional<KVXError> error) {
          if (error) return self->fail(std::move(*error));
          if (withTrigger && withTrigger->triggers && !withTrigger->triggers->empty()) {
            self->trigger = withTrigger->triggers->front();
          }
          self->startCommands();
        });
  }

  void startCommands() {
    if (automation.cmds) {
      for (const auto& [key, cmd] : *automation.cmds) cmds.push_back(cmd);
    }
    if (cmds.empty()) return fail(conversionError(KVXErrorCode::convert_smart_automation_init_cmd_failed));
    nextCommand();
  }

  // One command: all its targets with one value. Only present ids repeat.
  void nextCommand() {
    while (cmdAt < cmds.size() && cmds[cmdAt].id && doneCmdIds.contains(*cmds[cmdAt].id)) ++cmdAt;
    if (cmdAt == cmds.size()) return succeed();
    const KVXCmd& cmd = cmds[cmdAt++];
    if (cmd.id) doneCmdIds.insert(*cmd.id);
    targets.clear();
    targetAt = 0;
    doneTargetIds.clear();
    if (cmd.targets) {
      for (const auto& [key, list] : *cmd.targets) targets.insert(targets.end(), list.begin(), list.end());
    }
    auto converted = dizodi::smart::conversionValue(cmd);
    if (targets.empty() || !converted) {
      return fail(conversionError(KVXErrorCode::convert_smart_automation_init_cmd_failed));
    }
    value = *converted;
    nextTarget();
  }

  // One target; a target without id is skipped, not the rest.
  void nextTarget() {
    while (targetAt < targets.size() && (!targets[targetAt].id || doneTargetIds.contains(*targets[targetAt].id))) {
      ++targetAt;
    }
    if (targetAt == targets.size()) return next(&Conversion::nextCommand);
    const KVXScenarioTarget& target = targets[targetAt++];
    doneTargetIds.insert(*target.id);
    std::vector<std::string> elements;
    for (auto element : target.elements.value_or(std::vector<std::int64_t>{}))
      elements.push_back(std::to_string(element));
    auto self = service.lock();
    if (!self) return fail(dizodi::detail::serviceGone());
    self->addSmartCmd(*smart.uuid, *target.id, elements, value,
                      [run = shared_from_this()](std::optional<KVXSmartCmd> added, std::optional<KVXError> error) {
                        if (error) return run->fail(std::move(*error));
                        if (added && added->uuid) run->addedCmds.push_back(*added->uuid);
                        run->next(&Conversion::nextTarget);
                      });
  }

  void succeed() {
    if (auto automations = automationService()) automations->deleteAutomationWith(automation, nullptr);
    if (completion) completion(smart, std::nullopt);
  }

  // What was added goes again, in turn, then the smart; the caller does not
  // wait. Nothing of it runs once the session has ended.
  void fail(KVXError error) {
    if (completion) completion(smart, std::move(error));
    completion = nullptr;
    rollBack();
  }
  void rollBack() {
    if (session->ended()) return;
    auto self = service.lock();
    if (!self) return deleteSmart();
    if (!addedCmds.empty()) {
      auto uuid = addedCmds.back();
      addedCmds.pop_back();
      self->deleteSmartCmd(uuid, [run = shared_from_this()](auto, auto) { run->next(&Conversion::rollBack); });
      return;
    }
    if (trigger) {
      auto unbound = *trigger;
      trigger.reset();
      unbindTrigger(unbound, smart, [run = shared_from_this()] { run->next(&Conversion::rollBack); });
      return;
    }
    if (!requests::cachedSmart(*cache, smart.uuid)) return deleteSmart();
    self->deleteSmart(*smart.uuid, nullptr);
  }
  // The smart made goes by its uuid when the service that would delete it
  // went or the cache no longer holds it.
  void deleteSmart() {
    requests::deleteSmart(*router, *smart.uuid,
                          [cache = cache, uuid = *smart.uuid](std::optional<KVXSmart>, std::optional<KVXError> error) {
                            if (!error) cache->updateSmartList(std::nullopt, uuid, KVXSyncEvent::ESMD);
                          });
  }
};

}  // namespace

void KVXSmartServices::convertToSmartAutomationFrom(const KVXAutomation& automation, const std::string& smartTitle,
                                                    dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  auto type = requests::conversionType(automation);
  if (!type) {
    if (completion) completion(std::nullopt, conversionError(KVXErrorCode::convert_smart_automation_init_smart_failed));
    return;
  }
  auto run = std::make_shared<Conversion>();
  run->service = weak_from_this();
  run->cache = &context_.cache;
  run->router = &context_.router;
  run->session = context_.router.sessionMark();
  run->services = life_.callMark();
  run->queue = context_.queue;
  run->automationSource = neighbours_.automation;
  run->unbindTrigger = [weak = weak_from_this()](const KVXSmartTrigger& trigger, const KVXSmart& smart,
                                                 std::function<void()> done) {
    auto self = weak.lock();
    if (!self) return;
    self->unbindSmartTrigger(trigger, smart, [done = std::move(done)](bool, auto) { done(); });
  };
  run->automation = automation;
  run->completion = dizodi::detail::withinSession(context_.router.sessionMark(), std::move(completion));
  // The release of the service ends the call at once; the smart the cloud
  // makes still goes again when the conversion cannot finish (the request
  // outlives the service).
  run->completion = dizodi::detail::heldByService(run->services, context_.queue, std::move(run->completion));
  const std::string location =
      automation.locationID.value_or(selectedLocationId(context_.cache).value_or(std::string()));
  const dizodi::detail::ServiceCall cloudTakes(std::nullopt);
  makeSmart(smartTitle, location, KVXSmartType::automation, KVXSmartSubType::automation{*type},
            [run](std::optional<KVXSmart> smart, std::optional<KVXError> error) {
              if (error) {
                if (run->completion) run->completion(std::move(smart), std::move(error));
                return;
              }
              if (!smart || !smart->uuid) {
                // Nothing to build on: the automation stays.
                if (run->completion) {
                  run->completion(std::nullopt,
                                  conversionError(KVXErrorCode::convert_smart_automation_init_smart_failed));
                }
                return;
              }
              run->smart = *smart;
              run->next(&Conversion::addTrigger);
            });
}

// ---- a whole smart automation in one call ----

namespace {

struct SmartAutomation : std::enable_shared_from_this<SmartAutomation> {
  std::weak_ptr<KVXSmartServices> service;
  KVXDataManager* cache = nullptr;
  std::shared_ptr<dizodi::platform::Scheduler> queue;
  KVXSmart smart;
  KVXAutomationEventType eventType = KVXAutomationEventType::StateChange;
  std::vector<KVXSmartTrigger> triggers;
  std::vector<KVXSmartCmd> commands;
  dizodi::SmartTriggerCompletion triggerHandler;
  dizodi::SmartCmdHandler commandHandler;
  dizodi::SmartCompletion completion;
  std::optional<dizodi::detail::SessionMark> session;
  // The services of the call: each link is made from it.
  std::optional<dizodi::detail::ServiceMark> services;
  std::size_t at = 0;

  // The next link, posted: made only while the session the call began in is
  // on. A step's failure does not stop the chain, so a sign-out must: no
  // trigger or command goes out for a user who left, under another user's
  // token or under none. Nor once the call's service went.
  void next(void (SmartAutomation::*step)()) {
    queue->post([self = shared_from_this(), step] {
      if (self->services->gone()) return self->stop(dizodi::detail::serviceGone());
      if (!dizodi::detail::chainLink(*self->session, [&] {
            const dizodi::detail::ServiceCall call(self->services);
            ((*self).*step)();
          })) {
        self->stop(KVXError::unAuthenticated());
      }
    });
  }

  // Triggers in turn; a trigger without devID (or a smart without uuid) is
  // reported empty and stops the chain unless it is the last.
  void nextTrigger() {
    if (at == triggers.size()) {
      at = 0;
      return nextCommand();
    }
    const KVXSmartTrigger& trigger = triggers[at];
    auto self = service.lock();
    if (!self) return stop(dizodi::detail::serviceGone());
    if (!smart.uuid || !trigger.devID) {
      if (triggerHandler) triggerHandler(std::nullopt, std::nullopt);
      if (++at == triggers.size()) return next(&SmartAutomation::nextTrigger);
      return stop(KVXError::custom("Target Info is invalid", KVXErrorCode::unknow));
    }
    std::optional<std::int64_t> timeConfig;
    if (trigger.timeCFG && trigger.timeCFG->size() >= 2) timeConfig = (*trigger.timeCFG)[1];
    self->addSmartTrigger(
        *smart.uuid, eventType, trigger.triggerCmdValues(cache->smartList()), *trigger.devID, trigger.elm.value_or(0),
        trigger.locID.value_or(std::string()), trigger.timeJob, timeConfig,
        trigger.type == 1 ? KVXSmartTriggerType::EXT : KVXSmartTriggerType::OWNER,
        [run = shared_from_this()](std::optional<KVXSmartTrigger> added, std::optional<KVXError> error) {
          if (run->triggerHandler) run->triggerHandler(std::move(added), std::move(error));
          ++run->at;
          run->next(&SmartAutomation::nextTrigger);
        });
  }

  // Commands in turn, each with its whole map; the handler's reports are
  // posted, and the completion follows the last of them.
  void nextCommand() {
    if (at == commands.size()) {
      report(static_cast<std::int64_t>(at), std::nullopt, std::nullopt);
      return finish(std::nullopt);
    }
    const KVXSmartCmd& cmd = commands[at];
    auto self = service.lock();
    if (!self) return finish(dizodi::detail::serviceGone());
    if (!cmd.targetID || !cmd.cmds || cmd.cmds->empty()) {
      auto invalid = KVXError::custom("Target Info is invalid", KVXErrorCode::unknow);
      report(static_cast<std::int64_t>(at), std::nullopt, invalid);
      return finish(invalid);
    }
    self->addSmartCmd(smart.uuid.value_or(std::string()), *cmd.targetID, *cmd.cmds,
                      [run = shared_from_this()](std::optional<KVXSmartCmd> added, std::optional<KVXError> error) {
                        run->report(static_cast<std::int64_t>(run->at), std::move(added), std::move(error));
                        ++run->at;
                        run->next(&SmartAutomation::nextCommand);
                      });
  }

  void report(std::int64_t index, std::optional<KVXSmartCmd> cmd, std::optional<KVXError> error) {
    if (!commandHandler) return;
    queue->post([handler = commandHandler, index, cmd = std::move(cmd), error = std::move(error)] {
      handler(index, cmd, error);
    });
  }
  void finish(std::optional<KVXError> error) {
    queue->post([run = shared_from_this(), error = std::move(error)] {
      if (run->completion) run->completion(run->smart, error);
    });
  }
  void stop(KVXError error) {
    if (completion) completion(smart, std::move(error));
  }
};

KVXAutomationEventType eventTypeOf(KVXSmartAutomationType type) {
  switch (type) {
    case KVXSmartAutomationType::TYPE_NOTIFICATION:
      return KVXAutomationEventType::Notification;
    case KVXSmartAutomationType::TYPE_SELF_REVERSE:
      return KVXAutomationEventType::SelfReverse;
    default:
      return KVXAutomationEventType::StateChange;
  }
}

}  // namespace

void KVXSmartServices::addSmartAutomation(
    const std::optional<std::string>& smartTitle, KVXSmartAutomationType automationType,
    const std::vector<KVXSmartTrigger>& triggers, const std::vector<KVXSmartCmd>& commands,
    dizodi::SmartCompletion initSmartCompletionHandler, dizodi::SmartTriggerCompletion addTriggerCompletionHandler,
    dizodi::SmartCmdHandler addCommandCompletionHandler, dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  auto location = selectedLocationId(context_.cache);
  if (!location) {
    if (completion) {
      completion(std::nullopt,
                 KVXError::custom("Location not found or deleted", KVXErrorCode::locationNotFoundOrDeleted));
    }
    return;
  }
  auto run = std::make_shared<SmartAutomation>();
  run->service = weak_from_this();
  run->cache = &context_.cache;
  run->queue = context_.queue;
  run->eventType = eventTypeOf(automationType);
  run->triggers = triggers;
  run->commands = commands;
  run->triggerHandler = std::move(addTriggerCompletionHandler);
  run->commandHandler = std::move(addCommandCompletionHandler);
  run->session = context_.router.sessionMark();
  run->services = life_.callMark();
  run->completion = dizodi::detail::withinSession(*run->session, std::move(completion));
  // The release of the service ends the call at once, also between its links.
  run->completion = dizodi::detail::heldByService(run->services, context_.queue, std::move(run->completion));
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::smarts);
  requests::addSmart(
      context_.router, smartTitle.value_or("Automation"), *location, KVXSmartType::automation,
      dizodi::rawValue(automationType), std::nullopt,
      [run, ticket, init = std::move(initSmartCompletionHandler)](std::optional<KVXSmart> smart,
                                                                  std::optional<KVXError> error) {
        if (error || !smart) {
          if (run->completion) {
            run->completion(std::nullopt,
                            error ? std::move(error) : KVXError::custom("Unknow smart", KVXErrorCode::unknow));
          }
          return;
        }
        // The handler sees the smart before the cache holds it.
        if (init) init(smart, std::nullopt);
        run->cache->storeRecordIfKept(ticket, smart->uuid,
                                      [&] { run->cache->updateSmartList(*smart, std::nullopt, KVXSyncEvent::ESMC); });
        run->smart = *smart;
        run->next(&SmartAutomation::nextTrigger);
      });
}
