/*
 * Builds the ports the sync service works through: for each entity kind a fetch, a removal and a
 * listing of cached uuids, plus the calls for change records, linkings and the hub. A fetch sends
 * a detail request, has the answer judged by detailVerdict, and for a found entity hands back an
 * `apply` closure, so the cache changes only if the caller runs it. The closures hold the router
 * and the cache by reference, and both must outlive the ports and any request still under way.
 */
#include "dizodi/services/sync/internal/sync_ports.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/json.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/rest/request_error.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/local_network_helper.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/camera/linking_services.h"

namespace dizodi::detail {
namespace {

using Route = std::function<KVXApiRouter(const std::string& id)>;

// The uuid of a fetched record (none for an absent one).
template <class T>
const std::optional<std::string>& uuidOf(const T& record) {
  return record.uuid;
}
template <class T>
const std::optional<std::string>& uuidOf(const std::shared_ptr<T>& record) {
  // The result is a reference, so a null record needs an empty optional that outlives the call.
  static const auto& none = *new std::optional<std::string>();  // never destroyed
  return record ? record->uuid : none;
}

// Fetches one entity over `route` and hands on what the answer says; a found
// entity is decoded as T and stored by `store` with the fetch's code.
template <class T>
std::function<void(const std::string&, KVXSyncEvent, SyncEntityPort::Done)> detailFetch(
    KVXRouter& router, Route route, std::function<void(T, KVXSyncEvent)> store) {
  return [&router, route = std::move(route), store = std::move(store)](const std::string& id, KVXSyncEvent code,
                                                                       SyncEntityPort::Done done) {
    router.send(
        route(id),
        [store, id, code, done](platform::HttpResult result) {
          FetchOutcome outcome{detailVerdict(result), nullptr};
          if (outcome.verdict == FetchVerdict::found) {
            // Reading the data needs no check here, because detailVerdict answers `found` only
            // when there is a body.
            auto value = json::tryDecodeText<T>(*result->data);
            // Only the entity asked for is stored: an answer without its uuid,
            // or with another one, says nothing about it.
            if (value && uuidOf(*value) == id) {
              // Storing is left to the caller, which may refuse it, for instance when the record
              // was removed while the fetch was under way. The shared_ptr keeps the closure
              // copyable, as std::function requires, without copying the decoded value each time.
              outcome.apply = [store, code, value = std::make_shared<T>(std::move(*value))] { store(*value, code); };
            } else {
              // Not `gone`, which could remove a live entity. With `unchanged` a sync run puts the
              // previous record back into its baseline, so a later run sees the change again.
              outcome.verdict = FetchVerdict::unchanged;
            }
          }
          done(std::move(outcome));
        },
        [done](KVXNetworkError) { done(FetchOutcome{}); });  // an id no path can hold
  };
}

// The uuids of the records of one of the cache's lists.
template <class T>
std::function<std::vector<std::string>()> cachedUuids(const KVXDataManager& cache,
                                                      Snapshot<T> (KVXDataManager::*list)() const) {
  // The list is read at each call, so the uuids are those cached at that moment. Records without a
  // uuid are left out, as there is nothing to ask the cloud for.
  return [&cache, list] {
    std::vector<std::string> out;
    for (const auto& record : (cache.*list)()) {
      if (const auto& uuid = uuidOf(record)) out.push_back(*uuid);
    }
    return out;
  };
}

Route byParam(KVXApiRouter (*make)(dizodi::Params), const char* key) {
  // Only the pointer `key` is captured, so it must be a string literal or live as long as the
  // route. With key "smartUuid" and id "a1" the parameters are {"smartUuid": "a1"}.
  return [make, key](const std::string& id) { return make(dizodi::Params{{key, id}}); };
}

// The first product model of the device's product id (two absent ids are equal).
std::optional<KVXProductModel> modelOf(const KVXDataManager& cache, const KVXDevice& device) {
  for (const auto& model : cache.productList()) {
    if (model.productID == device.productID) return model;
  }
  return std::nullopt;
}

// Whether a 400's error body says the entity is not there. The same shape
// carries every refusal (an expired token, a forbidden entity), so only the
// not-found codes count, in either of the body's code fields.
bool saysNotFound(const std::string& body) {
  // A body that does not decode as an error proves nothing, so the entity is kept.
  auto error = json::tryDecodeText<KVXRequestError>(body);
  if (!error) return false;
  auto notFound = [](const std::optional<std::int64_t>& code) {
    if (!code) return false;
    switch (*code) {
      case 404:
      case 410:
      case static_cast<std::int64_t>(KVXErrorCode::deviceNotFoundOrDeleted):
      case static_cast<std::int64_t>(KVXErrorCode::locationNotFoundOrDeleted):
      case static_cast<std::int64_t>(KVXErrorCode::groupNotFoundOrDeleted):
      case static_cast<std::int64_t>(KVXErrorCode::smartNotFound):
        return true;
      default:
        return false;
    }
  };
  // One matching field is enough: no errorCode with statusCode 410 gives true, while errorCode 401
  // with statusCode 400 gives false.
  return notFound(error->errorCode) || notFound(error->statusCode);
}

}  // namespace

FetchVerdict detailVerdict(const platform::HttpResult& result) {
  // This must come first: a failed request has no status or body to read.
  if (!result.ok()) return FetchVerdict::unchanged;
  const long status = result->statusCode;
  const auto& data = result->data;
  // A success without a body leaves nothing to decode or store, so it counts as `unchanged`.
  if (status >= 200 && status < 300) return data ? FetchVerdict::found : FetchVerdict::unchanged;
  if (status == 404 || status == 410) return FetchVerdict::gone;
  // Unlike 404 and 410, a 400 is ambiguous by status alone, so its body decides; without one the
  // entity stays.
  if (status == 400 && data && saysNotFound(*data)) return FetchVerdict::gone;
  return FetchVerdict::unchanged;
}

SyncPorts makeSyncPorts(const ServiceContext& context, KVXSyncServices::LinkingServicesSource linking) {
  KVXRouter& router = context.router;
  KVXDataManager& cache = context.cache;
  SyncPorts ports;

  ports[SyncKind::device] = {
      detailFetch<KVXDevice>(router, byParam(&KVXApiRouter::getDevice, "uuid"),
                             [&cache](KVXDevice device, KVXSyncEvent code) {
                               // The product model is looked up when the answer is applied, from
                               // the products cached by then; without a match productInfo ends up
                               // empty.
                               device.productInfo = modelOf(cache, device);
                               cache.updateDeviceList(std::move(device), std::nullopt, code, false);
                             }),
      [&cache](const std::string& uuid) { cache.updateDeviceList(KVXDevice{}, uuid, KVXSyncEvent::EDD, false); },
      cachedUuids(cache, &KVXDataManager::allDevices)};
  // Groups and locations are decoded into shared pointers and have removal methods of their own in
  // the cache, so the macro below does not fit them.
  ports[SyncKind::group] = {
      detailFetch<std::shared_ptr<KVXGroup>>(router, byParam(&KVXApiRouter::getGroupDetail, "uuid"),
                                             [&cache](std::shared_ptr<KVXGroup> group, KVXSyncEvent code) {
                                               cache.updateGroupList(std::move(group), std::nullopt, code);
                                             }),
      [&cache](const std::string& uuid) { cache.removeGroup(uuid); }, cachedUuids(cache, &KVXDataManager::groupList)};
  ports[SyncKind::location] = {
      detailFetch<std::shared_ptr<KVXLocation>>(router, byParam(&KVXApiRouter::getLocationDetail, "uuid"),
                                                [&cache](std::shared_ptr<KVXLocation> location, KVXSyncEvent code) {
                                                  cache.updateLocationList(std::move(location), std::nullopt, code);
                                                }),
      [&cache](const std::string& uuid) { cache.removeLocation(uuid); },
      cachedUuids(cache, &KVXDataManager::locationList)};

  // The kinds whose list update both stores and removes.
#define DIZODI_SYNC_LIST_PORT(KIND, RECORD, ROUTE, KEY, UPDATE, DELETED, LIST)                                        \
  ports[SyncKind::KIND] = {                                                                                           \
      detailFetch<RECORD>(router, byParam(&KVXApiRouter::ROUTE, KEY),                                                 \
                          [&cache](RECORD r, KVXSyncEvent code) { cache.UPDATE(std::move(r), std::nullopt, code); }), \
      [&cache](const std::string& uuid) { cache.UPDATE(RECORD{}, uuid, KVXSyncEvent::DELETED); },                     \
      cachedUuids(cache, &KVXDataManager::LIST)};
  // For a removal the same update method gets a default record, the uuid and the deleted code,
  // here ESD. The key must be the parameter name the route expects, which differs between kinds.
  DIZODI_SYNC_LIST_PORT(scenario, KVXScenario, getScenarioDetail, "uuid", updateScenarioList, ESD, scenarioList)
  DIZODI_SYNC_LIST_PORT(automation, KVXAutomation, getAutomationDetail, "uuid", updateAutomationList, EAD,
                        automationList)
  DIZODI_SYNC_LIST_PORT(schedule, KVXSchedule, getScheduleDetail, "uuid", updateScheduleList, ESCD, scheduleList)
  DIZODI_SYNC_LIST_PORT(groupMember, KVXGroupMember, getGroupMemberDetail, "groupMemberUuid", updateGroupMemberList,
                        EMGD, allGroupMembers)
  DIZODI_SYNC_LIST_PORT(smart, KVXSmart, getSmartDetail, "smartUuid", updateSmartList, ESMD, smartList)
  DIZODI_SYNC_LIST_PORT(smartCmd, KVXSmartCmd, getSmartCmdDetail, "smartCmdUuid", updateSmartCmdList, ESMCD,
                        smartCmdList)
  DIZODI_SYNC_LIST_PORT(smartTrigger, KVXSmartTrigger, getSmartTriggerDetail, "smartTriggerUuid",
                        updateSmartTriggerList, ESTED, smartTriggerList)
  DIZODI_SYNC_LIST_PORT(linking, KVXLinkingInfo, getLinkingDetail, "uuid", updateLinkingList, ELIED, userLinkings)
#undef DIZODI_SYNC_LIST_PORT

  // Linkings are followed only while there is a linking service.
  auto linkingService = [linking = std::move(linking)] {
    // The source is asked at each use, so a linking service that appears or goes away later is
    // noticed.
    return linking ? linking() : std::shared_ptr<KVXiLinkingServices>();
  };
  // This has to follow the macro line that fills the linking port, or the wrapper would hold an
  // empty function.
  auto linkingFetch = std::move(ports[SyncKind::linking].fetch);
  ports[SyncKind::linking].fetch = [linkingService, linkingFetch](const std::string& id, KVXSyncEvent code,
                                                                  SyncEntityPort::Done done) {
    if (linkingService()) return linkingFetch(id, code, std::move(done));
    // `done` must still be called: the service frees the fetch's place in flight and answers its
    // waiters only from there.
    done(FetchOutcome{});
  };
  ports.reloadLinkings = [linkingService] {
    // Nothing waits for this reload, so a sync run can finish before the linkings arrive.
    if (auto service = linkingService()) service->getAllUserLinking(nullptr);
  };

  // The clock is read at each request, not when the ports are built.
  ports.syncRecords = [&router](auto done) { getSyncInfo(router, wallNow(), std::move(done)); };
  // The helper itself is captured, not `context`, which is only a reference to an object the
  // caller moves from once the ports are built.
  ports.connectMqtt = [mqtt = context.hub.mqtt] {
    if (mqtt) mqtt->connect();
  };
  ports.startLocalServer = [local = context.hub.localNetwork] {
    if (local) local->startServer();
  };
  // The service compares this id with an event's sender to skip changes made by this client.
  ports.clientId = [] { return clientDeviceUUID(); };
  return ports;
}

}  // namespace dizodi::detail
