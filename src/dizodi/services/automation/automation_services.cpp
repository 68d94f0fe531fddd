/*
 * Answers what fits an automation from the cached product models, and carries automation records
 * between the cloud, the cache and the hub. A successful write passes through fixed stages: the
 * cloud answers, the cache is brought up to date, the hub of the trigger device is told to resync,
 * and only then does the caller hear of it. storeAutomation does this for both adding and
 * updating, and deletion follows the same path with its own test of the answer. The callbacks hold
 * the service weakly and leave out the hub stage when it is gone.
 */
#include "dizodi/services/automation/automation_services.h"

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/rest/object_delete_response.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"
#include "dizodi/services/automation/automation_eligibility.h"
#include "dizodi/services/automation/internal/service_steps.h"

using dizodi::detail::ListKind;
using dizodi::detail::recordParams;
using AutomationList = std::vector<KVXAutomation>;

// ---- what fits an automation ----

std::vector<KVXAutomationEventType> KVXAutomationServices::getListAutomationSupportFor(
    const std::vector<KVXDevice>& devices) const {
  // The product list is read anew on each call, so the answer follows the models cached at that
  // moment. It stays alive until the call returns, which the index of pointers built inside relies
  // on.
  return dizodi::automation::getListAutomationSupportFor(devices, context_.cache.productList());
}

std::vector<KVXDevice> KVXAutomationServices::getListDevicesSupport(KVXAutomationEventType automationType,
                                                                    const std::vector<KVXDevice>& from) const {
  return dizodi::automation::getListDevicesSupport(automationType, from, context_.cache.productList());
}

std::vector<KVXEventStateType> KVXAutomationServices::getListEventStateSupportOf(
    const KVXDevice& device, KVXAutomationEventType automationType) const {
  return dizodi::automation::getListEventStateSupportOf(device, automationType, context_.cache.productList());
}

std::vector<KVXSmartTriggerEventType> KVXAutomationServices::getListTriggerCmdValueTypesSupportOf(
    const KVXDevice& device, KVXAutomationEventType automationType,
    std::optional<KVXSmartAutomationType> smartSubType) const {
  return dizodi::automation::getListTriggerCmdValueTypesSupportOf(device, automationType, smartSubType,
                                                                  context_.cache.productList());
}

// ---- records ----

void KVXAutomationServices::getAllAutomation(dizodi::AutomationListCompletion completion) {
  const auto serviceCall = life_.call();
  // The ticket has to be taken before the request is sent, as it marks this load's place among
  // others under way.
  auto ticket = context_.cache.listRequestSent(ListKind::automations);
  context_.router.request<AutomationList>(
      KVXApiRouter::getAllAutomation(), [&cache = context_.cache, ticket, completion = std::move(completion)](
                                            std::optional<AutomationList> list, std::optional<KVXError> error) {
        // Must run before the list is moved into the completion. The caller receives the fetched
        // list even if the cache does not take it.
        cache.storeIfNewest(ticket, list, [&](const AutomationList& all) { cache.setAutomationList(all); });
        if (completion) completion(std::move(list), std::move(error));
      });
}

void KVXAutomationServices::getAutomationDetailWith(const std::string& automationId,
                                                    dizodi::AutomationCompletion completion) {
  const auto serviceCall = life_.call();
  // The fetched record goes to the caller alone; the cached list is not updated from it.
  context_.router.requestRecord<KVXAutomation>(KVXApiRouter::getAutomationDetail({{"uuid", automationId}}),
                                               dizodi::detail::ExpectedRecord::named(automationId),
                                               std::move(completion));
}

void KVXAutomationServices::addAutomation(const KVXAutomation& automation, dizodi::AutomationCompletion completion) {
  const auto serviceCall = life_.call();
  storeAutomation(true, automation, std::move(completion));
}

void KVXAutomationServices::updateAutomation(const KVXAutomation& automation, dizodi::AutomationCompletion completion) {
  const auto serviceCall = life_.call();
  storeAutomation(false, automation, std::move(completion));
}

// `create` decides four things that must agree: the route, the answer accepted, the copy that is
// cached and the event posted with it. An update of "a1" must be answered by "a1", is cached as it
// was sent and is marked EAU; a creation is marked EAC.
void KVXAutomationServices::storeAutomation(bool create, const KVXAutomation& automation,
                                            dizodi::AutomationCompletion completion) {
  // The resync with the hub reports nothing: the release ends the call there.
  completion = dizodi::detail::heldByService(life_.callMark(), context_.queue, std::move(completion));
  auto params = recordParams(automation);
  auto route =
      create ? KVXApiRouter::addAutomation(std::move(params)) : KVXApiRouter::updateAutomation(std::move(params));
  // An answer that is not the automation written (or names none) is a
  // decode failure: the cache stays. An answer that comes after the
  // automation's deletion does not bring it back.
  const auto ticket = context_.cache.recordRequestSent(ListKind::automations);
  context_.router.requestRecord<KVXAutomation>(
      std::move(route),
      create ? dizodi::detail::ExpectedRecord::created() : dizodi::detail::ExpectedRecord::named(automation.uuid),
      [weak = weak_from_this(), &cache = context_.cache, create, ticket, sent = automation,
       completion = dizodi::detail::withinSession(context_.router.sessionMark(), std::move(completion))](
          std::optional<KVXAutomation> answer, std::optional<KVXError> error) {
        // Only the error is tested, so the code below still allows for a missing answer each time
        // it reads one.
        if (error) {
          if (completion) completion(std::nullopt, std::move(error));
          return;
        }
        // An update is cached as sent; a creation as the cloud made it.
        const auto& stored = create && answer ? *answer : sent;
        cache.storeRecordIfKept(ticket, stored.uuid, [&] {
          cache.updateAutomationList(stored, std::nullopt, create ? KVXSyncEvent::EAC : KVXSyncEvent::EAU);
        });
        // The answer is copied, not moved, because its uuid is read again for the resync below.
        auto done = [completion, answer] {
          if (completion) completion(answer, std::nullopt);
        };
        // Without the service there is nobody to run the resync, but the write has already
        // succeeded, so the call completes without it.
        auto self = weak.lock();
        if (!self) return done();
        // The device comes from the automation as sent, the id from the answer, since a new
        // automation gets its id from the cloud. The resync waits for the hub with a timeout of 3
        // seconds and passes no result on, so a silent hub delays the completion but does not turn
        // a stored automation into an error.
        self->syncAutomationToHub(sent.deviceID.value_or(std::string()),
                                  answer && answer->uuid ? *answer->uuid : std::string(), std::move(done));
      });
}

void KVXAutomationServices::deleteAutomationWith(const KVXAutomation& automation, dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  const std::string uuid = automation.uuid.value_or(std::string());
  context_.router.request<KVXObjectDeleteResponse>(
      KVXApiRouter::deleteAutomation({{"uuid", uuid}}),
      [weak = weak_from_this(), &cache = context_.cache, uuid, deviceId = automation.deviceID.value_or(std::string()),
       completion = dizodi::detail::withinSession(context_.router.sessionMark(), std::move(completion))](
          std::optional<KVXObjectDeleteResponse> answer, std::optional<KVXError> error) {
        // A refused or failed deletion ends here, before the cache or the hub has been touched.
        if (auto refused = dizodi::detail::deleteOutcome(answer, std::move(error))) {
          if (completion) completion(std::move(refused));
          return;
        }
        // An uncached uuid changes nothing and posts nothing.
        cache.updateAutomationList(std::nullopt, uuid, KVXSyncEvent::EAD);
        // An empty error is how this completion reports success.
        auto done = [completion] {
          if (completion) completion(std::nullopt);
        };
        auto self = weak.lock();
        if (!self) return done();
        // Uses the device id copied before the request, so the hub can be told although the
        // automation has left the cached list.
        self->syncAutomationToHub(deviceId, uuid, std::move(done));
      });
}
