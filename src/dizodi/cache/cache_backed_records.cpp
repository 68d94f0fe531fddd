// The record operations that read the process's data cache without taking it
// as an argument: KVXDevice::linkInfo, getProductInfosOf, the camera records'
// product(), the smart command and smart trigger initialisers and the
// schedule's initialiser. They read the record look-up of the process
// (frames/record_lookup.h, which the reply parsers read too) when it is a data
// cache: the facade installs the process's cache when it makes it. With none
// installed they find nothing. Everything else receives its cache explicitly.
#include <algorithm>
#include <memory>
#include <utility>

#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/camera/camera_info.h"
#include "dizodi/records/camera/linking_info.h"
#include "dizodi/records/camera/qmx_camera.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/device/product_model.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"
#include "dizodi/cache/data_manager.h"

namespace dizodi::detail {
namespace {

// The process's data cache: its record look-up, when that is a data cache.
std::shared_ptr<const KVXDataManager> lookupCache() {
  return std::dynamic_pointer_cast<const KVXDataManager>(processRecordLookup());
}

dizodi::Snapshot<KVXProductModel> cachedProducts() {
  auto cache = lookupCache();
  return cache ? cache->productList() : dizodi::Snapshot<KVXProductModel>{};
}

// The first cached device whose uuid is `uuid`.
std::optional<KVXDevice> cachedDevice(const std::string& uuid) {
  auto cache = lookupCache();
  return cache ? cache->deviceWithUuid(uuid) : std::nullopt;
}

}  // namespace
}  // namespace dizodi::detail

using dizodi::detail::lookupCache;

// ---- devices and products ----

std::optional<KVXLinkingInfo> KVXDevice::linkInfo() const {
  if (!linkID) return std::nullopt;
  auto cache = lookupCache();
  if (!cache) return std::nullopt;
  for (const auto& linking : cache->userLinkings())
    if (linking.uuid && *linking.uuid == *linkID) return linking;
  return std::nullopt;
}

std::vector<KVXProductModel> getProductInfosOf(KVXProductType type) {
  return getProductInfosOf(type, dizodi::detail::cachedProducts());
}

// ---- cameras ----

std::optional<KVXProductModel> KVXCameraInfo::product() const {
  // The one supported camera model is the catalogue's IP camera product.
  auto ids = getListProductIdOf(KVXProductType::IpCamera);
  if (ids.empty()) return std::nullopt;
  const std::string wanted = dizodi::detail::asciiUppercased(ids.front());
  for (const auto& model : dizodi::detail::cachedProducts()) {
    if (model.productID && dizodi::detail::asciiUppercased(*model.productID) == wanted) return model;
  }
  return std::nullopt;
}

std::optional<KVXProductModel> KVXQmxCameraDetail::product() const {
  const auto cameraIds = getListProductIdOf(KVXProductType::QMXCamera);
  if (cameraIds.empty()) return std::nullopt;
  for (const auto& model : dizodi::detail::cachedProducts()) {
    if (!model.productID) continue;
    const auto id = dizodi::detail::asciiUppercased(*model.productID);
    if (std::find(cameraIds.begin(), cameraIds.end(), id) != cameraIds.end()) return model;
  }
  return std::nullopt;
}

// ---- initialisers that read the cache ----

KVXSmartCmd::KVXSmartCmd(const std::string& deviceId, const std::vector<std::string>& elementIds,
                         const std::optional<KVXSmartCmdValue>& cmdValue)
    : KVXSmartCmd(deviceId, elementIds, cmdValue, dizodi::detail::cachedDevice(deviceId)) {}

KVXSmartTrigger::KVXSmartTrigger(std::optional<std::string> uuid, KVXAutomationEventType automationEventType,
                                 const std::vector<KVXSmartTriggerEventType>& triggerCmdValues,
                                 std::int64_t triggerElementId, std::optional<KVXCommandType> extTriggerCmdType,
                                 const std::optional<std::vector<KVXEventStateType>>& extTriggerCmdValues,
                                 std::optional<std::int64_t> extTriggerElementId, std::string deviceId,
                                 std::string locationId, std::string smartId,
                                 std::optional<std::vector<std::int64_t>> timeJob,
                                 std::optional<std::int64_t> timeConfig, KVXSmartTriggerType triggerType)
    : KVXSmartTrigger(std::move(uuid), automationEventType, triggerCmdValues, triggerElementId, extTriggerCmdType,
                      extTriggerCmdValues, extTriggerElementId, deviceId, std::move(locationId), std::move(smartId),
                      std::move(timeJob), timeConfig, triggerType, dizodi::detail::cachedDevice(deviceId), [] {
                        auto cache = lookupCache();
                        auto user = cache ? cache->userInfo() : std::nullopt;
                        return user ? user->userId : std::nullopt;
                      }()) {}

namespace {
std::string cachedPartnerId() {
  auto cache = lookupCache();
  auto partner = cache ? cache->partnerInfo() : std::nullopt;
  return partner && partner->partnerID ? *partner->partnerID : std::string();
}

// The endpoint of the first MQTT host of the cached app information (the first
// component of every MQTT topic).
std::optional<std::string> cachedMqttEndpoint() {
  auto cache = lookupCache();
  auto info = cache ? cache->appBaseInfo() : std::nullopt;
  if (!info || info->kvxMqttHosts.empty()) return std::nullopt;
  return info->kvxMqttHosts.front().endpoint;
}
}  // namespace

KVXSchedule::KVXSchedule(std::optional<std::int64_t> mode, std::optional<std::int64_t> time,
                         std::optional<std::int64_t> timeInLocalTimeZone, std::optional<std::string> label,
                         std::optional<std::string> ownerID, std::optional<Days> sPartitions,
                         std::optional<std::string> userID, std::optional<KVXScheduleExtraInfo> extraInfo,
                         std::optional<KVXCmd> cmd, std::optional<std::string> uuid, std::optional<std::string> owner,
                         std::optional<std::int64_t> ownerType, std::optional<std::string> locationID,
                         std::optional<Days> weekdays, std::optional<Days> weekdaysInLocalTimeZone,
                         std::optional<std::string> endpoint)
    : KVXSchedule(mode, time, timeInLocalTimeZone, std::move(label), std::move(ownerID), std::move(sPartitions),
                  std::move(userID), std::move(extraInfo), std::move(cmd), std::move(uuid), std::move(owner), ownerType,
                  std::move(locationID), std::move(weekdays), std::move(weekdaysInLocalTimeZone), std::move(endpoint),
                  cachedPartnerId(), cachedMqttEndpoint()) {}
