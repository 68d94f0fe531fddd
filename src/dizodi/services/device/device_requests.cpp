/*
 * Turns device records, cached state and account settings into REST parameters and hands them to
 * the router with the caller's completion. Building is kept apart from sending: small functions
 * make the bodies and query values, and the request functions pass them on. An update passes
 * through several of them: updateDeviceParams decides which fields the request carries, and
 * storeUpdatedDevice builds the same body again after the answer to learn which fields those were.
 * An update without uuid, or a pairing code whose settings are missing or malformed, ends in the
 * completion with an error before the router is reached.
 */
#include "dizodi/services/device/device_requests.h"

#include <algorithm>
#include <utility>

#include "dizodi/core/utf8.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/account/account_settings.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"

namespace dizodi::device {

namespace {

KVXError tryAgainLater() { return KVXError::custom("An error occurred, please try again later", KVXErrorCode::unknow); }

// `length` ASCII upper-case letters.
bool isVerifyId(const std::optional<std::string>& id, std::size_t length) {
  // Compares with the letter range directly, so the result does not depend on the locale as
  // std::isupper would. With length 8, "ABCDEFGH" passes, while "ABCDEFG", "ABCDEFGh" and an
  // absent id fail.
  return id && id->size() == length && std::all_of(id->begin(), id->end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A missing partner and a partner without id both give the empty text, so the "partnerId" entry of
// cloudConfig is there in either case.
std::string partnerIdOf(const KVXDataManager& cache) {
  auto partner = cache.partnerInfo();
  return partner && partner->partnerID ? *partner->partnerID : std::string();
}

// The part both pairing codes share; requestTvBoxCloudConfig adds its two app entries to the
// object returned here.
dizodi::Params cloudConfig(const KVXDataManager& cache, const std::string& token, const std::string& locationId) {
  return dizodi::Params{{"locationId", locationId},
                        {"token", token},
                        {"kivoApiKey", accountSettings()->kivoApiKey},
                        {"partnerId", partnerIdOf(cache)}};
}

// An encoded value as a body entry: only a JSON object is taken.
template <class T>
void putObject(dizodi::Params& params, const char* key, const T& value) {
  // A value that encodes to something else leaves its key out of the body, and storeUpdatedDevice
  // then treats that field as not sent.
  auto encoded = dizodi::json::encode(value);
  if (encoded.is_object()) params[key] = std::move(encoded);
}

// The fields of a device an update request may carry, by their body key.
template <class Visit>
void forEachUpdatedField(Visit&& visit) {
  // These keys must stay the ones updateDeviceParams writes, since storeUpdatedDevice looks them
  // up in that body. A field added there but not here would be stored as the edit left it, without
  // regard to the answer. The members differ in type, so the visitor has to be generic.
  visit("label", &KVXDevice::label);
  visit("groupId", &KVXDevice::groupID);
  visit("extraInfo", &KVXDevice::extraInfo);
  visit("elementInfos", &KVXDevice::elementInfos);
}

}  // namespace

bool isWifiBleProduct(const std::optional<std::string>& productId) {
  // An absent id is looked up as the empty text, and an id without a known type counts as another
  // product. A new type of this kind has to be added to the cases below, or addDeviceOption will
  // not recognise it.
  auto type = getProductTypeBy(productId.value_or(""));
  if (!type) return false;
  switch (*type) {
    case KVXProductType::Sarn_Plug:
    case KVXProductType::Sarn_Switch:
    case KVXProductType::Sarn_IR_Controller:
    case KVXProductType::Sarn_Mini_Hub:
    case KVXProductType::Sarn_Motor_Controller:
    case KVXProductType::Sarn_Motor_Gate:
    case KVXProductType::Sarn_Presensce_Sensor:
    case KVXProductType::Sarn_Smoke_Sensor:
    case KVXProductType::Sarn_Coffee_Machine:
      return true;
    default:
      return false;
  }
}

void requestAllDevices(KVXRouter& router, dizodi::Completion<std::vector<KVXDevice>> completion) {
  router.request<std::vector<KVXDevice>>(KVXApiRouter::getAllDevices(), std::move(completion));
}

void requestDevice(KVXRouter& router, const std::string& uuid, dizodi::Completion<KVXDevice> completion,
                   detail::RequestCall call) {
  router.requestRecord<KVXDevice>(KVXApiRouter::getDevice({{"uuid", uuid}}), detail::ExpectedRecord::named(uuid),
                                  std::move(completion), std::move(call));
}

void requestFirmwareLatestVersion(KVXRouter& router, const std::string& productId,
                                  const std::optional<std::string>& revision,
                                  dizodi::Completion<std::string> completion, detail::RequestCall call) {
  // Product "p1" with revision "3" gives the path "p1/rev3"; without a revision it is "p1/rev".
  dizodi::Params params{{"path", productId + "/rev" + revision.value_or("")}, {"from", "device"}};
  // The body is plain text and not a JSON record, so this goes through the router's send, and the
  // status and the encoding are checked here, in that order. The completion is copied into both
  // handlers because either may be the one that reports.
  auto answer = [completion](platform::HttpResult result) {
    if (!completion) return;
    auto checked = detail::checkAnswer(result, detail::ErrorBodyKind::platform);
    if (!checked.ok()) return completion(std::nullopt, std::move(checked).error());
    if (!detail::isValidUtf8(checked.value())) return completion(std::nullopt, detail::decodeFailure());
    completion(std::string(checked.value()), std::nullopt);
  };
  auto failed = [completion](KVXNetworkError error) {
    if (completion) completion(std::nullopt, asKVXError(error));
  };
  router.send(KVXApiRouter::getFirmwareLatestVersion(std::move(params)), std::move(answer), std::move(failed),
              std::move(call));
}

bool isPartnerBuild(const KVXDataManager& cache) {
  auto partner = cache.partnerInfo();
  // The negation covers the whole condition, so a missing partner or id gives true. An id "Kivo"
  // is upper-cased first and gives false.
  return !(partner && partner->partnerID && detail::asciiUppercased(*partner->partnerID) == "KIVO");
}

std::vector<dizodi::Params> addDeviceBody(const std::vector<KVXDevice>& devices, bool partner) {
  std::vector<dizodi::Params> body;
  body.reserve(devices.size());
  for (const auto& d : devices) {
    auto object = dizodi::json::encode(d);
    // A record that does not encode to an object is left out, so the body can be shorter than
    // `devices` and positions need not match.
    if (!object.is_object()) continue;
    // Set after encoding, so it replaces the record's own "cdev" in the body while the KVXDevice
    // stays as it was.
    if (!partner) object["cdev"] = dizodi::rawValue(KVXDeviceCDevType::IR_DEVICE);
    body.push_back(std::move(object));
  }
  return body;
}

std::optional<std::int64_t> addDeviceOption(const std::vector<KVXDevice>& devices, const KVXLocation* selected) {
  if (devices.empty()) return std::nullopt;
  const KVXDevice& first = devices.front();
  if (isWifiBleProduct(first.productID)) return first.protocolCtlOption();
  if (!selected) return std::nullopt;
  // A record with rootUuid "h1" is judged by device "h1" of the selected home. If that is a
  // Sarn_Mini_Hub, the result is still the option of the record being added, not the hub's.
  const auto key = first.rootUuid ? first.rootUuid : first.uuid;
  for (const auto& d : selected->allDevicesInLocation()) {
    if (d.uuid != key) continue;
    // The first match decides.
    return isWifiBleProduct(d.productID) ? first.protocolCtlOption() : std::nullopt;
  }
  return std::nullopt;
}

void requestAddDevices(KVXRouter& router, const KVXDataManager& cache, const std::vector<KVXDevice>& devices,
                       dizodi::Completion<std::vector<KVXDevice>> completion, dizodi::detail::RequestCall call) {
  // Starts as an empty object, so the query is an object even when there is no option to put in
  // it.
  dizodi::Params query = dizodi::Params::object();
  // Held in a local so that it outlasts the raw pointer given to addDeviceOption.
  auto selected = cache.selectedLocation();
  if (auto option = addDeviceOption(devices, selected.get())) query["option"] = *option;
  router.request<std::vector<KVXDevice>>(
      KVXApiRouter::addDevice(addDeviceBody(devices, isPartnerBuild(cache)), std::move(query)), std::move(completion),
      std::move(call));
}

// An unset field is left out instead of being sent as null: uuid "u1" with only the label "Lamp"
// set gives {"uuid": "u1", "label": "Lamp"}.
std::optional<dizodi::Params> updateDeviceParams(const KVXDevice& device) {
  if (!device.uuid) return std::nullopt;
  dizodi::Params params{{"uuid", *device.uuid}};
  if (device.label) params["label"] = *device.label;
  if (device.groupID) params["groupId"] = *device.groupID;
  if (device.extraInfo) putObject(params, "extraInfo", *device.extraInfo);
  if (device.elementInfos) putObject(params, "elementInfos", *device.elementInfos);
  return params;
}

void requestUpdateDevice(KVXRouter& router, const KVXDevice& device, dizodi::Completion<KVXDevice> completion,
                         dizodi::detail::RequestCall call) {
  auto params = updateDeviceParams(device);
  if (!params) {
    if (completion) completion(std::nullopt, tryAgainLater());
    return;
  }
  router.requestRecord<KVXDevice>(KVXApiRouter::updateDevice(std::move(*params)),
                                  detail::ExpectedRecord::named(device.uuid), std::move(completion), std::move(call));
}

// Works on a copy, so the cache does not change here; an empty `edit` gives the record back as
// found.
KVXDevice editedDevice(const KVXDataManager& cache, const KVXDevice& device, const DeviceEdit& edit) {
  auto cached = cache.deviceWithUuid(device.uuid);
  KVXDevice edited = cached ? std::move(*cached) : device;
  if (edit) edit(edited);
  return edited;
}

void storeUpdatedDevice(KVXDataManager& cache, const dizodi::detail::RecordTicket& ticket, const KVXDevice& sent,
                        const KVXDevice& answer, const DeviceEdit& edit, const std::function<void()>& done) {
  cache.storeRecordIfKept(
      ticket, sent.uuid,
      [&] {
        const auto cached = cache.deviceWithUuid(sent.uuid);
        const KVXDevice& base = cached ? *cached : sent;
        // A copy, so that `base` keeps the values from before the edit. An edit that replaces the
        // whole record can clear a field the request did not carry, and the loop below needs the
        // old value to put it back.
        KVXDevice stored = base;
        if (edit) edit(stored);
        const auto body = updateDeviceParams(sent);
        forEachUpdatedField([&](const char* key, auto field) {
          if (body && body->contains(key)) {
            stored.*field = sent.*field;
          } else {
            // Say the request carried the label "B" and no group. The stored record gets label
            // "B", and the answer's group "g3" if it has one, else the group "g2" that `base`
            // held.
            stored.*field = answer.*field ? answer.*field : base.*field;
          }
        });
        cache.updateDevice(std::move(stored), done);
      },
      done);
}

void requestDeleteDevice(KVXRouter& router, const KVXDevice& device, dizodi::Completion<KVXDevice> completion,
                         dizodi::detail::RequestCall call) {
  router.request<KVXDevice>(KVXApiRouter::deleteDevice({{"uuid", device.uuid.value_or("")}}), std::move(completion),
                            std::move(call));
}

void requestTvBoxCloudConfig(KVXRouter& router, const KVXDataManager& cache, const std::string& token,
                             const std::string& locationId, dizodi::Completion<KVXActiveCode> completion,
                             detail::RequestCall call) {
  // Refers to `completion` itself, so it may be called only before the std::move at the end.
  auto fail = [&](const char* text) {
    if (completion) completion(std::nullopt, KVXError::custom(text, KVXErrorCode::unknow));
  };
  const auto appKey = router.context().appKey();
  const auto appSecret = router.context().appSecret();
  if (!appKey || !appSecret) return fail("The app key and secret are not configured");
  // Read once, so the value checked is the value sent.
  const auto verifyId = accountSettings()->tvBoxVerifyId;
  if (!isVerifyId(verifyId, 8)) return fail("The TV-box verification id is not configured");
  auto config = cloudConfig(cache, token, locationId);
  config["appKey"] = *appKey;
  config["appSecretKey"] = *appSecret;
  router.request<KVXActiveCode>(
      KVXApiRouter::generateCloudConfig({{"config", std::move(config)}, {"verifyId", *verifyId}, {"expireIn", 120}}),
      std::move(completion), std::move(call));
}

void requestDeviceCloudConfig(KVXRouter& router, const KVXDataManager& cache, const std::string& token,
                              const std::optional<std::string>& verifyId, const std::string& locationId,
                              dizodi::Completion<KVXActiveCode> completion, detail::RequestCall call) {
  auto id = verifyId ? verifyId : accountSettings()->deviceVerifyId;
  // The format is checked only for the id from the settings; a given id is sent as it is. An
  // absent setting fails isVerifyId, so `id` holds a value once this test is passed.
  if (!verifyId && !isVerifyId(id, 7)) {
    if (completion) {
      completion(std::nullopt, KVXError::custom("The device verification id is not configured", KVXErrorCode::unknow));
    }
    return;
  }
  router.request<KVXActiveCode>(
      KVXApiRouter::generateCloudConfig(
          {{"config", cloudConfig(cache, token, locationId)}, {"verifyId", *id}, {"expireIn", 120}}),
      std::move(completion), std::move(call));
}

void requestRemoveCloudConfigCode(KVXRouter& router, const std::string& code, dizodi::Completion<bool> completion) {
  router.request<bool>(KVXApiRouter::removeCloudConfigCode({{"code", code}}), std::move(completion));
}

}  // namespace dizodi::device
