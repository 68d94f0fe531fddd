/*
 * Serves account and home data from the shared cache and sends account calls to the cloud through
 * the router. Plain reads return what the cache holds; calls that fetch or write change the cache,
 * where they do so at all, from the router's callback once the answer is in. Creating and updating
 * a home share storeLocation, and both account mode calls share setUserMode. The list load and the
 * home writes take a ticket from the cache before the request goes out and hand it back with the
 * answer, so that order must be kept.
 */
#include "dizodi/services/account/user_services.h"

#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/object_delete_response.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/account/account_settings.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"

using dizodi::detail::ListKind;

namespace {

// A fetched record enters the cached user (made when none is cached), which
// takes the record's user id where it has none.
void mergeExtraInfo(KVXDataManager& cache, const KVXUserExtraInfo& info) {
  // The merge works on a copy, so nothing reaches the cache until setUserInfo stores the whole
  // user again. A user cached with id "u1" keeps it even when the record says "u2", while the
  // extra information is replaced as a whole.
  auto user = cache.userInfo().value_or(KVXUser{});
  if (!user.userId) user.userId = info.userID;
  user.extraInfo = info;
  cache.setUserInfo(std::move(user));
}

}  // namespace

// The reads here send no request: a caller sees what earlier loads and writes have put into the
// cache, and nothing newer.
std::vector<std::shared_ptr<KVXLocation>> KVXUserServices::locations() const { return context_.cache.locationList(); }
std::shared_ptr<KVXLocation> KVXUserServices::selectedLocation() const { return context_.cache.selectedLocation(); }
std::optional<KVXUser> KVXUserServices::userInfo() const { return context_.cache.userInfo(); }
std::vector<KVXLinkingInfo> KVXUserServices::linkings() const { return context_.cache.userLinkings(); }

void KVXUserServices::getUserExtraInfo(dizodi::Completion<KVXUserExtraInfo> completion) {
  // The result needs a name: a temporary would be destroyed at the end of this statement, while
  // the named object lives until the method returns and so covers the sending of the request.
  const auto serviceCall = life_.call();
  context_.router.request<KVXUserExtraInfo>(KVXApiRouter::userExtraInfo(),
                                            [&cache = context_.cache, completion = std::move(completion)](
                                                std::optional<KVXUserExtraInfo> info, std::optional<KVXError> error) {
                                              if (info && !error) mergeExtraInfo(cache, *info);
                                              if (completion) completion(std::move(info), std::move(error));
                                            });
}

// Chains two requests: the first fetches a token, the second trades it, together with the
// settings, the selected home and the partner, for the code. The completion is called by the
// settings check, by the callback of a first request that brought no token, or by the second
// request, which receives it as its own completion.
void KVXUserServices::getAuthenCode(dizodi::Completion<KVXActiveCode> completion) {
  const auto serviceCall = life_.call();
  auto settings = dizodi::accountSettings();
  if (!settings->verifyId) {
    if (completion) {
      completion(std::nullopt, KVXError::custom("The user verification id is not configured", KVXErrorCode::unknow));
    }
    return;
  }
  context_.router.request<KVXCustomToken>(
      KVXApiRouter::getCustomToken(),
      [&cache = context_.cache, &router = context_.router, settings, completion = std::move(completion)](
          std::optional<KVXCustomToken> answer, std::optional<KVXError> error) {
        if (!answer || !answer->token) {
          if (completion) completion(std::nullopt, std::move(error));
          return;
        }
        // Read now, when the first answer is in.
        auto selected = cache.selectedLocation();
        auto partner = cache.partnerInfo();
        // A missing home, home id, partner or partner id is sent as an empty string, so all four
        // keys are present in the config.
        dizodi::Params config{{"locationId", selected && selected->uuid ? *selected->uuid : std::string()},
                              {"token", *answer->token},
                              {"kivoApiKey", settings->kivoApiKey},
                              {"partnerId", partner && partner->partnerID ? *partner->partnerID : std::string()}};
        // The callback is not mutable, so the captured completion is const and is copied into the
        // second request, not moved.
        router.request<KVXActiveCode>(
            KVXApiRouter::generateCloudConfig(
                {{"config", std::move(config)}, {"expireIn", 60}, {"verifyId", *settings->verifyId}}),
            completion);
      });
}

void KVXUserServices::setSelectedLocation(const std::string& locationId) {
  // The id is captured by value because the job may run after the caller's string is gone. Lookup,
  // comparison and store sit in one job, so they run together on the library queue.
  dizodi::detail::runOnQueue(*context_.queue, [&cache = context_.cache, locationId] {
    auto found = KVXDataManager::findLocation(cache.locationList(), locationId);
    if (!found) {
      dizodi::logLine("DIZodi: Cannot find location with uuid: " + locationId);
      return;
    }
    auto selected = cache.selectedLocation();
    // No selection, a selection without a uuid and a different uuid all count as a change.
    // Choosing "A" while "A" is selected posts nothing here, yet the setter below still runs and
    // stores the object found in the current list.
    if (!selected || !selected->uuid || *selected->uuid != *found->uuid) {
      // Observers still see the previous selection.
      dizodi::detail::postNotification(KVXNotificationEvent::CHANGE_SELECTED_LOCATION);
    }
    cache.setSelectedLocation(std::move(found));
  });
}

void KVXUserServices::getUserLocations(dizodi::LocationsCompletion completion) {
  const auto serviceCall = life_.call();
  // Taken before the request is sent, so that the cache can tell this load from one started later.
  // With two loads under way, storeIfNewest gets each answer with its own ticket and decides
  // whether that list goes in.
  auto ticket = context_.cache.listRequestSent(ListKind::locations);
  context_.router.request<std::vector<std::shared_ptr<KVXLocation>>>(
      KVXApiRouter::getLocations(),
      [&cache = context_.cache, ticket, completion = std::move(completion)](
          std::optional<std::vector<std::shared_ptr<KVXLocation>>> list, std::optional<KVXError> error) {
        if (!list || error) {
          // The cached list stays: a failed load is not an empty home list.
          if (completion) completion({}, std::move(error));
          return;
        }
        cache.storeIfNewest(ticket, list, [&](const std::vector<std::shared_ptr<KVXLocation>>& locations) {
          cache.setLocationList(locations);
          // Must follow setLocationList: the remembered home is to be selected from the new list,
          // not from the one just replaced.
          cache.restoreSelectedLocation(/*listIsComplete=*/true);
        });
        // The caller gets the fetched list whether or not the cache took it. The move has to come
        // last, since the store above reads the same list.
        if (completion) completion(std::move(*list), std::nullopt);
      });
}

void KVXUserServices::getUserLocationDetailWith(const std::string& locationId, dizodi::LocationCompletion completion) {
  const auto serviceCall = life_.call();
  // The id that was asked for is also the id the answer must carry. The completion goes straight
  // to the router, with no callback of this service in between.
  context_.router.requestRecord<std::shared_ptr<KVXLocation>>(KVXApiRouter::getLocationDetail({{"uuid", locationId}}),
                                                              dizodi::detail::ExpectedRecord::named(locationId),
                                                              std::move(completion));
}

void KVXUserServices::createLocation(const std::string& label, const std::string& desc,
                                     dizodi::LocationCompletion completion) {
  const auto serviceCall = life_.call();
  // A new home has no id yet, so an empty one is passed; storeLocation does not read it when
  // creating.
  storeLocation(KVXApiRouter::createLocation({{"label", label}, {"desc", desc}}), true, std::string(),
                std::move(completion));
}

void KVXUserServices::updateLocations(const std::string& id, const std::string& label, const std::string& desc,
                                      dizodi::LocationCompletion completion) {
  const auto serviceCall = life_.call();
  storeLocation(KVXApiRouter::updateLocation({{"uuid", id}, {"label", label}, {"desc", desc}}), false, id,
                std::move(completion));
}

void KVXUserServices::storeLocation(KVXApiRouter route, bool create, const std::string& uuid,
                                    dizodi::LocationCompletion completion) {
  // An answer that is not the location written (or names none) is a decode
  // failure: the cache stays; so does an answer that comes after the
  // location's deletion.
  const auto ticket = context_.cache.recordRequestSent(ListKind::locations);
  // The `create` flag picks the accepted answer here and the cache operation in the callback, so
  // it must agree with the route the caller built.
  context_.router.requestRecord<std::shared_ptr<KVXLocation>>(
      std::move(route),
      create ? dizodi::detail::ExpectedRecord::created() : dizodi::detail::ExpectedRecord::named(uuid),
      [&cache = context_.cache, create, ticket, completion = std::move(completion)](
          std::optional<std::shared_ptr<KVXLocation>> answer, std::optional<KVXError> error) {
        // Both layers are checked: the optional may be empty, and it may hold a null pointer. Past
        // this point the location can be dereferenced.
        if (!answer || !*answer) {
          if (completion) completion(std::nullopt, std::move(error));
          return;
        }
        auto location = *answer;
        // Bundles the answer for the cache to report. It is handed over twice below, to the add or
        // update operation and to storeRecordIfKept itself, so the caller gets the same location
        // whichever of them finishes the call.
        const KVXDataManager::Completion done = [completion, location, error] {
          if (completion) completion(location, error);
        };
        cache.storeRecordIfKept(
            ticket, location->uuid,
            [&] { create ? cache.addLocation(location, done) : cache.updateLocation(location, done); }, done);
      });
}

void KVXUserServices::deletedLocations(const std::string& id, dizodi::BoolCompletion completion) {
  const auto serviceCall = life_.call();
  context_.router.request<KVXObjectDeleteResponse>(
      KVXApiRouter::deleteLocation({{"uuid", id}}),
      [&cache = context_.cache, completion = std::move(completion)](std::optional<KVXObjectDeleteResponse> answer,
                                                                    std::optional<KVXError> error) {
        if (!answer || !answer->uuid) {
          if (completion) completion(false, std::move(error));
          return;
        }
        // Reached only when the answer names a uuid. A refusal without one has already ended above
        // with the request's own error, not with this one.
        if (answer->success == false) {
          if (completion) completion(false, dizodi::detail::deleteRefusedError());
          return;
        }
        // The cloud reports which location went; that is the one removed.
        cache.removeLocation(*answer->uuid, [completion] {
          // Success is reported from the cache's completion, not straight after the call to
          // removeLocation.
          if (completion) completion(true, std::nullopt);
        });
      });
}

void KVXUserServices::disableAccount(dizodi::BoolCompletion completion) {
  const auto serviceCall = life_.call();
  // Mode 1 disables the account and mode 0, sent by reActiveAccount, enables it again; both use
  // the same route.
  setUserMode(1, std::move(completion));
}
void KVXUserServices::reActiveAccount(dizodi::BoolCompletion completion) {
  const auto serviceCall = life_.call();
  setUserMode(0, std::move(completion));
}

void KVXUserServices::setUserMode(int mode, dizodi::BoolCompletion completion) {
  context_.router.request<KVXDisableAccountResponse>(
      KVXApiRouter::disableAccount({{"userMode", mode}}),
      [completion = std::move(completion)](std::optional<KVXDisableAccountResponse> answer,
                                           std::optional<KVXError> error) {
        // A missing answer and an answer without a success value both count as false. The cache is
        // not changed by either mode.
        if (completion) completion(answer && answer->success.value_or(false), std::move(error));
      },
      dizodi::detail::ErrorBodyKind::partner);
}
