/*
 * Runs the smart operations against the cloud and keeps the cache in step with the answers. Adding
 * a smart or changing its title takes a mark from the cache before sending, and the answer is
 * stored only if the cache still accepts that mark. Deleting also announces the removal to the
 * hub, once the cloud has agreed. The full refresh loads six lists one after another, smarts
 * first, because commands and triggers are later attached to them.
 */
#include "dizodi/services/smart/smart_services.h"

#include <utility>

#include "dizodi/platform/log.h"
#include "dizodi/messages/smart_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/automation/scenario_services.h"
#include "dizodi/services/automation/schedule_services.h"
#include "dizodi/services/smart/internal/smart_chain.h"
#include "dizodi/services/smart/internal/smart_exchange.h"
#include "dizodi/services/smart/internal/smart_service_helpers.h"
#include "dizodi/services/smart/smart_requests.h"

namespace requests = dizodi::smart;

namespace {

// Used both when deleteSmart does not find the smart in the cache and when a smart to be announced
// has no locID.
KVXError cannotFindRootDevice() {
  return KVXError::custom("Cannot find root device", KVXErrorCode::bindSmartCmdFailed);
}

}  // namespace

void KVXSmartServices::addSmart(const std::string& with, const std::string& locationId, KVXSmartType type,
                                const KVXSmartSubType& subType, dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  makeSmart(with, locationId, type, subType, std::move(completion));
}

// The work of addSmart without the life_ call, which is left to the caller.
void KVXSmartServices::makeSmart(const std::string& with, const std::string& locationId, KVXSmartType type,
                                 const KVXSmartSubType& subType, dizodi::SmartCompletion completion) {
  // Must come before the request: the answer is checked against this mark when it is stored.
  const auto sent = context_.cache.recordRequestSent(dizodi::detail::ListKind::smarts);
  requests::addSmart(context_.router, with, locationId, type, subType.rawValue(), std::nullopt,
                     [&cache = context_.cache, sent, completion = std::move(completion)](
                         std::optional<KVXSmart> smart, std::optional<KVXError> error) {
                       if (!error && smart) {
                         // The uuid comes from the answer, as a new smart has none before. The
                         // store happens ahead of the completion, so the caller can already find
                         // the smart in the cache.
                         cache.storeRecordIfKept(sent, smart->uuid, [&] {
                           cache.updateSmartList(*smart, std::nullopt, KVXSyncEvent::ESMC);
                         });
                       }
                       if (completion) completion(std::move(smart), std::move(error));
                     });
}

void KVXSmartServices::getAllSmart(dizodi::SmartListCompletion completion) {
  const auto serviceCall = life_.call();
  requests::listSmarts(context_.router, context_.cache, std::move(completion));
}

void KVXSmartServices::updateSmartTitle(const std::string& withSmartId, const std::string& label,
                                        dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  // An answer that comes after the smart's deletion does not bring it back.
  const auto sent = context_.cache.recordRequestSent(dizodi::detail::ListKind::smarts);
  // The absent favourite keeps "fav" out of the request, so only the title is sent for change.
  requests::updateSmart(context_.router, withSmartId, label, std::nullopt,
                        [&cache = context_.cache, sent, uuid = withSmartId, completion = std::move(completion)](
                            std::optional<KVXSmart> smart, std::optional<KVXError> error) {
                          if (!error && smart) {
                            cache.storeRecordIfKept(
                                sent, uuid, [&] { cache.updateSmartList(*smart, std::nullopt, KVXSyncEvent::ESMU); });
                          }
                          if (completion) completion(std::move(smart), std::move(error));
                        });
}

void KVXSmartServices::getSmartDetail(const std::string& with, dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  // The answer goes straight to the caller; the cached smart is not updated from it.
  requests::getSmartDetail(context_.router, with, std::move(completion));
}

void KVXSmartServices::deleteSmart(const std::string& uuid, dizodi::SmartCompletion completion) {
  const auto serviceCall = life_.call();
  // A smart that is not cached fails here and no request is sent, because the later announcement
  // needs the cached record and its locID.
  auto smart = requests::cachedSmart(context_.cache, uuid);
  if (!smart) {
    if (completion) completion(std::nullopt, cannotFindRootDevice());
    return;
  }
  // The weak pointer lets the service go while the request is under way. The announcement is then
  // skipped, but the completion and the removal from the cache still happen. `cached` is a copy,
  // so it stays usable whatever becomes of the cache entry.
  requests::deleteSmart(
      context_.router, uuid,
      [weak = weak_from_this(), &cache = context_.cache, cached = *smart, uuid, completion = std::move(completion)](
          std::optional<KVXSmart> deleted, std::optional<KVXError> error) {
        // When the cloud fails or refuses, the hub is told nothing and the smart stays cached.
        if (error) {
          if (completion) completion(std::nullopt, std::move(error));
          return;
        }
        // The hub is told, without waiting for its answer.
        if (auto self = weak.lock()) self->sendSmartRemoveAnnounce(cached, nullptr);
        // The completion still finds the smart in the cache.
        if (completion) completion(std::move(deleted), std::nullopt);
        cache.updateSmartList(std::nullopt, uuid, KVXSyncEvent::ESMD);
      });
}

void KVXSmartServices::sendSmartRemoveAnnounce(const KVXSmart& smart,
                                               std::function<void(bool, std::optional<KVXError>)> completion) {
  // Lets the paths below report without testing for a completion; deleteSmart passes none.
  auto done = [completion = std::move(completion)](bool success, std::optional<KVXError> error) {
    if (completion) completion(success, std::move(error));
  };
  // The announcement goes to the home's topic, which is built from locID.
  if (!smart.locID) return done(false, cannotFindRootDevice());
  auto frame = KVXSmartRemoveAnnounceMessage::make(smart);
  if (!frame.ok()) {
    dizodi::logLine("DIZodi: the smart removal was not sent: " + frame.error().description());
    return done(false, requests::somethingWrongError(KVXErrorCode::bindSmartCmdFailed));
  }
  // The members left out keep their defaults: a timeout reports unknow, and no extra test is put
  // on the answer's frame. Topic levels that were refused are passed in as they are, and the
  // exchange reports their error.
  requests::exchange(context_, frame.value(),
                     {requests::locationCommandLevels(context_.cache, smart.locID), dizodi::hub::HubStream::notify},
                     [done](std::optional<requests::SmartAnswer> answer, std::optional<KVXError> error) {
                       // No answer gives false with the error; an answer of another kind than
                       // success gives false without one.
                       done(answer && answer->success, std::move(error));
                     });
}

void KVXSmartServices::refreshSmartData(std::function<void()> completion) {
  const auto serviceCall = life_.call();
  using requests::ChainStep;
  auto& router = context_.router;
  auto& cache = context_.cache;
  // Copied so that the steps hold the neighbours themselves and do not depend on this service
  // still being there.
  auto neighbours = neighbours_;
  // Each step has to call `next` on every path, or the chain stops there. The results are ignored,
  // so a list that fails does not keep the following ones from loading.
  std::vector<ChainStep> steps{
      [&router, &cache](auto next) { requests::listSmarts(router, cache, [next](auto, auto) { next(); }); },
      [neighbours](auto next) {
        // An unset getter and one that returns null are treated alike: the step is passed over and
        // the refresh goes on.
        auto schedule = neighbours.schedule ? neighbours.schedule() : nullptr;
        if (!schedule) return next();
        schedule->getAllSchedules([next](auto, auto) { next(); });
      },
      [neighbours](auto next) {
        auto scenario = neighbours.scenario ? neighbours.scenario() : nullptr;
        if (!scenario) return next();
        scenario->getAllScenarios([next](auto, auto) { next(); });
      },
      [neighbours](auto next) {
        auto automation = neighbours.automation ? neighbours.automation() : nullptr;
        if (!automation) return next();
        automation->getAllAutomation([next](auto, auto) { next(); });
      },
      [&router, &cache](auto next) { requests::listSmartCmds(router, cache, [next](auto, auto) { next(); }); },
      [&router, &cache](auto next) { requests::listSmartTriggers(router, cache, [next](auto, auto) { next(); }); },
  };
  // The refresh belongs to the session it began in: a sign-out stops it
  // before its next list.
  requests::runInTurn(context_.queue, std::move(steps), std::move(completion),
                      [session = router.sessionMark()] { return session.ended(); });
}
