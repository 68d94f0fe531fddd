/*
 * Fetches, creates, updates and deletes scenarios through the router and carries the answers into
 * the data cache. List fetches and writes take a ticket from the cache before their request goes
 * out and hand it back with the answer, together with the change to make. Fetched lists are
 * offered to the cache before the completion runs; creates, updates and deletes complete first and
 * touch the cache afterwards. A detail fetch leaves the cache alone. The callbacks built here
 * capture the cache by reference rather than the service, so the cache has to outlive them.
 */
#include "dizodi/services/automation/scenario_services.h"

#include "dizodi/rest/object_delete_response.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/automation/automation_kinds.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"
#include "dizodi/services/automation/internal/service_steps.h"

using dizodi::detail::ListKind;
using dizodi::detail::recordParams;
using ScenarioList = std::vector<KVXScenario>;

void KVXScenarioServices::getAllScenarios(dizodi::ScenarioListCompletion completion) {
  // Named so that it lives until the method returns and spans the making of the request; an
  // unnamed temporary would be gone before that.
  const auto serviceCall = life_.call();
  auto ticket = context_.cache.listRequestSent(ListKind::scenarios);
  context_.router.request<ScenarioList>(
      KVXApiRouter::getAllScenario(), [&cache = context_.cache, ticket, completion = std::move(completion)](
                                          std::optional<ScenarioList> list, std::optional<KVXError> error) {
        // Has to run before the completion, which moves `list` away.
        cache.storeIfNewest(ticket, list, [&](const ScenarioList& all) { cache.setScenarioList(all); });
        if (completion) completion(std::move(list), std::move(error));
      });
}

void KVXScenarioServices::getListScenarioAt(const KVXLocation& location, dizodi::ScenarioListCompletion completion) {
  const auto serviceCall = life_.call();
  // A location without a uuid is asked for with an empty ownerId, while the ticket is given the
  // absent uuid itself.
  dizodi::Params params{{"ownerType", dizodi::rawValue(KVXOwnerType::location)},
                        {"ownerId", location.uuid.value_or(std::string())}};
  auto ticket = context_.cache.homeListRequestSent(ListKind::scenarios, location.uuid);
  context_.router.request<ScenarioList>(
      KVXApiRouter::getListScenario(std::move(params)),
      [&cache = context_.cache, ticket, completion = std::move(completion)](std::optional<ScenarioList> list,
                                                                            std::optional<KVXError> error) {
        // The home's part replaces that home's scenarios alone.
        cache.storeIfNewest(ticket, list, [&](const ScenarioList& part) {
          // The old list is copied before it is overwritten, because homePartStored compares it
          // with the part to find what the home lost. With 1 and 2 cached for this home and 3 for
          // another, a part of 2 and 4 leaves 3, 2, 4 cached, and 1 is reported as dropped.
          const auto before = cache.scenarioList();
          cache.setScenarioList(dizodi::detail::withHomeReplaced(before, ticket.home, part));
          dizodi::detail::homePartStored(cache, ticket, before, part);
        });
        if (completion) completion(std::move(list), std::move(error));
      });
}

void KVXScenarioServices::getScenarioDetailWith(const std::string& scenarioId, dizodi::ScenarioCompletion completion) {
  const auto serviceCall = life_.call();
  context_.router.requestRecord<KVXScenario>(KVXApiRouter::getScenarioDetail({{"uuid", scenarioId}}),
                                             dizodi::detail::ExpectedRecord::named(scenarioId), std::move(completion));
}

void KVXScenarioServices::addScenario(const KVXScenario& scenario, dizodi::ScenarioCompletion completion) {
  const auto serviceCall = life_.call();
  storeScenario(true, scenario, std::move(completion));
}

void KVXScenarioServices::updateScenario(const KVXScenario& scenario, dizodi::ScenarioCompletion completion) {
  const auto serviceCall = life_.call();
  storeScenario(false, scenario, std::move(completion));
}

void KVXScenarioServices::storeScenario(bool create, const KVXScenario& scenario,
                                        dizodi::ScenarioCompletion completion) {
  auto params = recordParams(scenario);
  auto route = create ? KVXApiRouter::addScenario(std::move(params)) : KVXApiRouter::updateScenario(std::move(params));
  // An answer that is not the scenario written (or names none) is a decode
  // failure: the cache stays. An update answered after the scenario's
  // deletion does not bring it back.
  const auto ticket = context_.cache.recordRequestSent(ListKind::scenarios);
  context_.router.requestRecord<KVXScenario>(
      std::move(route),
      create ? dizodi::detail::ExpectedRecord::created() : dizodi::detail::ExpectedRecord::named(scenario.uuid),
      [&cache = context_.cache, create, ticket, sent = scenario, completion = std::move(completion)](
          std::optional<KVXScenario> answer, std::optional<KVXError> error) {
        // The completion still sees the cached list as it was.
        if (completion) completion(answer, error);
        if (error) return;
        // Success without an answer stores the scenario as sent, held as a copy because the
        // caller's reference may be gone by now.
        const auto& stored = answer ? *answer : sent;
        cache.storeRecordIfKept(ticket, stored.uuid, [&] {
          cache.updateScenarioList(stored, std::nullopt, create ? KVXSyncEvent::ESC : KVXSyncEvent::ESU);
        });
      });
}

void KVXScenarioServices::deleteScenarioWith(const std::string& uuid, dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  context_.router.request<KVXObjectDeleteResponse>(
      KVXApiRouter::deleteScenario({{"uuid", uuid}}),
      [&cache = context_.cache, uuid, completion = std::move(completion)](std::optional<KVXObjectDeleteResponse> answer,
                                                                          std::optional<KVXError> error) {
        // Only an error or an answer with success false counts as failure; a missing answer
        // without an error passes as deleted.
        auto outcome = dizodi::detail::deleteOutcome(answer, std::move(error));
        // Passed as a copy, since the outcome is tested again below.
        if (completion) completion(outcome);
        if (outcome) return;
        // An uncached uuid changes nothing and posts nothing.
        cache.updateScenarioList(std::nullopt, uuid, KVXSyncEvent::ESD);
      });
}
