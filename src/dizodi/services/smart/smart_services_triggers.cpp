// Smart triggers: kept in the cloud first, then the cache, then bound on the
// hub of the trigger's device.
#include <optional>
#include <string>
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/router.h"
#include "dizodi/messages/smart_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/smart/internal/smart_exchange.h"
#include "dizodi/services/smart/internal/smart_service_helpers.h"
#include "dizodi/services/smart/smart_requests.h"
#include "dizodi/services/smart/smart_services.h"

namespace requests = dizodi::smart;

namespace {

// A trigger the cloud answered with goes to the cache unless it left the
// cache after the request was sent.
void storeTrigger(KVXDataManager& cache, const KVXDataManager::RecordTicket& ticket, const KVXSmartTrigger& trigger,
                  KVXSyncEvent event) {
  cache.storeRecordIfKept(ticket, trigger.uuid, [&] { cache.updateSmartTriggerList(trigger, std::nullopt, event); });
}

KVXError smartNotFound() { return KVXError::custom("Cannot find smart to add trigger", KVXErrorCode::smartNotFound); }
KVXError deviceNotFound() { return KVXError::custom("Cannot find root device", KVXErrorCode::deviceNotFoundOrDeleted); }

// What an add needs of the trigger, its device and its smart.
bool addable(const KVXSmartTrigger& t, const KVXDevice& device, const KVXSmart& smart) {
  return device.uuid && t.elm && t.mix && t.type && (*t.type == 0 || *t.type == 1) && smart.locID;
}

// The bind frame, or the refusal (logged) when the trigger's values do not fit it.
dizodi::detail::Result<KVXBindSmartTriggerMessage> triggerBindFrame(const KVXSmartTrigger& trigger,
                                                                    const KVXSmart& smart,
                                                                    const KVXDataManager& cache) {
  return requests::loggedFrame(KVXBindSmartTriggerMessage::make(trigger, std::nullopt, smart, cache), "smart trigger");
}

// The first of `cached` that is `trigger`'s record (the same uuid) on the
// trigger's device, under the smart `smartId` when one is named; nothing
// when there is none.
std::optional<KVXSmartTrigger> cachedRecordOf(const dizodi::Snapshot<KVXSmartTrigger>& cached,
                                              const KVXSmartTrigger& trigger,
                                              const std::optional<std::string>& smartId = std::nullopt) {
  for (const auto& t : cached) {
    if (t.uuid == trigger.uuid && t.devID == trigger.devID && (!smartId || t.smartID == *smartId)) return t;
  }
  return std::nullopt;
}

// What the hub held, by the cache, under the key an update unbinds (the smart
// and the trigger's device): the updated trigger's own record, else another
// of that smart on that device; nothing when the cache holds none there.
std::optional<KVXSmartTrigger> cachedTriggerAt(const KVXDataManager& cache, const std::string& smartId,
                                               const KVXSmartTrigger& trigger) {
  const auto cached = cache.smartTriggerList();
  if (auto own = cachedRecordOf(cached, trigger, smartId)) return own;
  for (const auto& t : cached) {
    if (t.smartID == smartId && t.devID == trigger.devID) return t;
  }
  return std::nullopt;
}

// The smart an update names: the one given, with what the cache holds of it
// for the fields the hub keys a trigger by (a caller may name the smart by its
// uuid alone).
KVXSmart withCachedKeys(KVXSmart smart, const KVXDataManager& cache) {
  if (smart.smid && smart.type && smart.subType) return smart;
  if (const auto cached = requests::cachedSmart(cache, smart.uuid)) {
    if (!smart.smid) smart.smid = cached->smid;
    if (!smart.type) smart.type = cached->type;
    if (!smart.subType) smart.subType = cached->subType;
  }
  return smart;
}

// The smart the hub holds `trigger` under before an update to `to`: the one
// its cached record on the same device names, else the one it names itself
// (an update may move a trigger to another smart), else `to`; none when that
// smart is not cached: the unbind frame needs its keys.
std::optional<KVXSmart> boundUnder(const KVXDataManager& cache, const KVXSmartTrigger& trigger, const KVXSmart& to) {
  auto held = trigger.smartID;
  if (trigger.uuid) {
    if (const auto own = cachedRecordOf(cache.smartTriggerList(), trigger)) held = own->smartID;
  }
  if (!held || held == to.uuid) return to;
  return requests::cachedSmart(cache, held);
}

// A hub that answered no becomes an error with `code`.
std::optional<KVXError> hubRefusal(bool accepted, std::optional<KVXError> error, KVXErrorCode code) {
  if (error) return error;
  if (!accepted) return requests::somethingWrongError(code);
  return std::nullopt;
}

}  // namespace

// ---- on the hub ----

void KVXSmartServices::sendTriggerFrame(const KVXMsgBytes& frame, const KVXSmartTrigger& trigger,
                                        HubOutcome completion) {
  auto hub = requests::hubOf(context_.cache, trigger.devID);
  if (!hub) {
    if (completion) completion(false, deviceNotFound());
    return;
  }
  requests::exchange(
      context_, frame,
      {requests::hubCommandLevels(context_.cache, hub->locationID, hub->eid), dizodi::hub::HubStream::allNotify,
       KVXErrorCode::bindSmartCmdFailed},
      [completion = std::move(completion)](std::optional<requests::SmartAnswer> answer, std::optional<KVXError> error) {
        if (completion) completion(answer && answer->success, std::move(error));
      });
}

void KVXSmartServices::bindSmartTrigger(const KVXSmartTrigger& trigger, const KVXSmart& smart, HubOutcome completion) {
  auto frame = triggerBindFrame(trigger, smart, context_.cache);
  if (!frame.ok()) {
    if (completion) completion(false, requests::somethingWrongError(KVXErrorCode::bindSmartTriggerFailed));
    return;
  }
  sendTriggerFrame(frame.value(), trigger, std::move(completion));
}

void KVXSmartServices::unbindSmartTrigger(const KVXSmartTrigger& trigger, const KVXSmart& smart,
                                          HubOutcome completion) {
  auto frame =
      requests::loggedFrame(KVXUnBoundSmartTriggerMessage::make(trigger, smart, context_.cache), "smart trigger");
  if (!frame.ok()) {
    if (completion) completion(false, requests::somethingWrongError(KVXErrorCode::bindSmartTriggerFailed));
    return;
  }
  sendTriggerFrame(frame.value(), trigger, std::move(completion));
}

// ---- adding ----

void KVXSmartServices::addSmartTrigger(const std::string& toSmartWithUUID, const KVXSmartTrigger& trigger,
                                       dizodi::SmartTriggerCompletion completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  auto smart = requests::cachedSmart(context_.cache, toSmartWithUUID);
  if (!smart) return fail(smartNotFound());
  auto device = requests::cachedDevice(context_.cache, trigger.devID);
  if (!device) return fail(deviceNotFound());
  if (!addable(trigger, *device, *smart)) return fail(requests::somethingWrongError(KVXErrorCode::bindSmartCmdFailed));
  addCheckedTrigger(*smart, trigger, KVXErrorCode::bindSmartCmdFailed, std::move(completion));
}

void KVXSmartServices::addSmartTrigger(const std::string& toSmartWithId, KVXAutomationEventType triggerEventType,
                                       const std::vector<KVXSmartTriggerEventType>& triggerCommandEvents,
                                       const std::string& deviceId, std::int64_t elementId,
                                       const std::string& locationId, std::optional<std::vector<std::int64_t>> timeJob,
                                       std::optional<std::int64_t> timeConfig, KVXSmartTriggerType triggerType,
                                       dizodi::SmartTriggerCompletion completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  auto device = requests::cachedDevice(context_.cache, deviceId);
  if (!device) return fail(deviceNotFound());
  auto smart = requests::cachedSmart(context_.cache, toSmartWithId);
  if (!smart) return fail(smartNotFound());
  const auto user = context_.cache.userInfo();
  KVXSmartTrigger trigger(std::nullopt, triggerEventType, triggerCommandEvents, elementId, std::nullopt, std::nullopt,
                          std::nullopt, deviceId, locationId, toSmartWithId, std::move(timeJob), timeConfig,
                          triggerType, device, user ? user->userId : std::nullopt);
  if (!addable(trigger, *device, *smart)) {
    return fail(requests::somethingWrongError(KVXErrorCode::bindSmartTriggerFailed));
  }
  addCheckedTrigger(*smart, trigger, KVXErrorCode::bindSmartTriggerFailed, std::move(completion));
}

void KVXSmartServices::addCheckedTrigger(const KVXSmart& smart, const KVXSmartTrigger& t, KVXErrorCode failureCode,
                                         dizodi::SmartTriggerCompletion completion) {
  completion = dizodi::detail::withinSession(context_.router.sessionMark(), std::move(completion));
  // A trigger whose values do not fit the hub's frame is not created at all.
  auto frame = triggerBindFrame(t, smart, context_.cache);
  if (!frame.ok()) {
    if (completion) completion(std::nullopt, requests::somethingWrongError(KVXErrorCode::bindSmartTriggerFailed));
    return;
  }
  requests::SmartTriggerAddition addition{
      .smartId = smart.uuid.value_or(std::string()),
      .deviceId = t.devID.value_or(std::string()),
      .cfm = t.cfm.value_or(1),
      .element = *t.elm,
      .condition = t.triggerConditionType().value_or(KVXSmartTriggerCondition::ANY),
      .value = t.value.value_or(std::vector<std::int64_t>{}),
      .valueExt = t.valueEXT,
      .mix = *t.mix,
      .type = t.triggerType().value_or(KVXSmartTriggerType::OWNER),
      .locationId = smart.locID.value_or(std::string()),
      .elementExt = t.elmEXT,
      .conditionExt = t.conditionEXT ? dizodi::fromRawValue<KVXSmartTriggerCondition>(*t.conditionEXT) : std::nullopt,
      .timeCfg = t.timeCFG,
      .timeJob = t.timeJob,
  };
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::smartTriggers);
  // The release of the service ends the call at once; what the cloud takes
  // still reaches the cache: the request outlives the service.
  const auto service = life_.callMark();
  completion = dizodi::detail::heldByService(service, context_.queue, std::move(completion));
  const dizodi::detail::ServiceCall cloudTakes(std::nullopt);
  requests::addSmartTrigger(
      context_.router, addition,
      [weak = weak_from_this(), service, &cache = context_.cache, ticket, frame = frame.value(), sent = t, failureCode,
       completion = std::move(completion)](std::optional<KVXSmartTrigger> created, std::optional<KVXError> error) {
        if (error) {
          if (completion) completion(std::move(created), std::move(error));
          return;
        }
        // What the cloud took the cache holds, also once the service is gone.
        if (created) storeTrigger(cache, ticket, *created, KVXSyncEvent::ESTEC);
        auto self = dizodi::detail::serviceForStep(weak, service);
        if (!self) {
          if (completion) completion(std::nullopt, dizodi::detail::serviceGone());
          return;
        }
        // The hub gets the trigger as sent; the caller the cloud's, also when the hub fails.
        const dizodi::detail::ServiceCall call(service);
        self->sendTriggerFrame(frame, sent, [created, failureCode, completion](bool accepted, auto hubError) {
          if (completion) completion(created, hubRefusal(accepted, std::move(hubError), failureCode));
        });
      });
}

// ---- reading ----

void KVXSmartServices::getAllSmartTrigger(dizodi::SmartTriggerListCompletion completion) {
  const auto serviceCall = life_.call();
  requests::listSmartTriggers(context_.router, context_.cache, std::move(completion));
}

void KVXSmartServices::getSmartTriggerDetail(const std::string& with, dizodi::SmartTriggerCompletion completion) {
  const auto serviceCall = life_.call();
  requests::getSmartTriggerDetail(context_.router, with, std::move(completion));
}

// ---- updating ----

void KVXSmartServices::updateSmartTrigger(const KVXSmart& given, const KVXSmartTrigger& trigger,
                                          dizodi::SmartTriggerCompletion completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  // Everything the update needs is checked before the hub loses the trigger.
  if (!given.uuid) return fail(KVXError::custom("cannot get smartId for update trigger", KVXErrorCode::unknow));
  if (auto refusal = requests::triggerUpdateRefusal(trigger, context_.cache)) return fail(std::move(*refusal));
  const KVXSmart to = withCachedKeys(given, context_.cache);
  // A frame that does not name the trigger (a smart neither given nor cached
  // with smid, type and subType, a device without eid, a trigger without
  // condition or cfm) binds nothing: the cloud would hold the updated
  // trigger, the hub none.
  // Both refusals are the update's own ("something wrong...", unknow), as
  // when the trigger itself is incomplete, not the add's bind failure.
  auto rebind = triggerBindFrame(trigger, to, context_.cache);
  if (!rebind.ok() || !KVXBindSmartTriggerMessage::namesTrigger(trigger, to, context_.cache)) {
    return fail(requests::somethingWrongError());
  }

  // The hub loses the trigger where it holds it now.
  const auto from = boundUnder(context_.cache, trigger, to);
  if (!from) return fail(requests::somethingWrongError());

  // The cloud step belongs to the session and the cache's order of now; so
  // does the completion: once the session ends it says so alone.
  const auto session = context_.router.sessionMark();
  completion = dizodi::detail::withinSession(session, std::move(completion));
  // The release of the service ends the call at once; what the cloud takes
  // still reaches the cache (the cloud step outlives the service).
  const auto service = life_.callMark();
  completion = dizodi::detail::heldByService(service, context_.queue, std::move(completion));
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::smartTriggers);
  unbindSmartTrigger(
      trigger, *from,
      [weak = weak_from_this(), service, session, ticket, from = *from, to, trigger, rebind = rebind.value(),
       completion = std::move(completion)](bool, std::optional<KVXError>) mutable {
        // A failed unbind does not stop the update; a service gone meanwhile does.
        auto self = dizodi::detail::serviceForStep(weak, service);
        if (!self) return dizodi::detail::endGone(completion);
        auto& cache = self->context_.cache;
        const dizodi::detail::ServiceCall cloudTakes(std::nullopt);
        requests::updateSmartTrigger(
            self->context_.router, cache, *to.uuid, trigger,
            [weak, service, &cache, session, ticket, from, trigger, rebind, completion](
                std::optional<KVXSmartTrigger> answer, std::optional<KVXError> error) mutable {
              auto self = dizodi::detail::serviceForStep(weak, service);
              const dizodi::detail::ServiceCall call(service);
              if (error) {
                // The hub gets back what the cloud's records ask under the
                // key it lost (best effort), never the update the cloud did
                // not take; nothing once its user has left: it hears nothing
                // more of them.
                if (self && !session.ended()) {
                  if (auto previous = cachedTriggerAt(cache, from.uuid.value_or(""), trigger)) {
                    self->bindSmartTrigger(*previous, from, [](bool accepted, auto) {
                      if (!accepted)
                        dizodi::logLine("DIZodi: a smart trigger could not be bound again after a failed update");
                    });
                  }
                }
                if (completion) completion(trigger, std::move(error));
                return;
              }
              KVXSmartTrigger stored = trigger;
              if (answer) {
                stored = *answer;
              } else {
                stored.mix = KVXSmartTrigger::increaseRevision(*trigger.mix);
                stored.cfm = trigger.cfm.value_or(0) + 1;
              }
              // What the cloud took the cache holds, also once the service is gone.
              storeTrigger(cache, ticket, stored, KVXSyncEvent::ESTEU);
              if (!self) return dizodi::detail::endGone(completion);
              self->sendTriggerFrame(rebind, trigger, [trigger, completion](bool accepted, auto hubError) {
                auto failure = hubRefusal(accepted, std::move(hubError), KVXErrorCode::unknow);
                if (!completion) return;
                if (failure) return completion(std::nullopt, std::move(failure));
                completion(trigger, std::nullopt);
              });
            },
            session);
      });
}
