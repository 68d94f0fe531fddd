#pragma once
// The device service's REST requests: the device list and one device, the
// latest firmware name of a product revision, registering new devices,
// updating and deleting a device, and the pairing codes of the cloud
// configuration. Each is one call of the router's request routine; the
// builders of their parameters are pure and tested on their own.
//
// Completions are optional and run once, on the library queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/rest/api_router.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/device/device.h"
#include "dizodi/cache/list_kind.h"

class KVXDataManager;
class KVXLocation;

namespace dizodi::device {

// True for the maker's Wi-Fi+BLE products (the catalogue's Sarn_ types).
bool isWifiBleProduct(const std::optional<std::string>& productId);

// ---- the list, one device, the firmware name ----

void requestAllDevices(KVXRouter& router, dizodi::Completion<std::vector<KVXDevice>> completion);
// "device/get/" and the id as one path segment; no body, no query but "fromid".
void requestDevice(KVXRouter& router, const std::string& uuid, dizodi::Completion<KVXDevice> completion,
                   detail::RequestCall call = {});
// POST "cloudconfig/getVerLatestName" on the device-API host with
// {"path": "<productId>/rev<revision>", "from": "device"} ("from" also in the
// query). A 2xx answer gives its body as text; a 2xx without a body gives
// "Response returned with no data to decode.", one whose body is not UTF-8
// "We could not decode the response."; any other status gives the status's
// error; a build failure gives the builder's own error. `call`: the call the
// request is made for (not sent once that call's session has ended).
void requestFirmwareLatestVersion(KVXRouter& router, const std::string& productId,
                                  const std::optional<std::string>& revision,
                                  dizodi::Completion<std::string> completion, detail::RequestCall call = {});

// ---- registering devices ----

// True when the cached partner id, upper-cased, is not "KIVO" (also without
// one): the records then keep their own `cdev`.
bool isPartnerBuild(const KVXDataManager& cache);
// The body of "device/add": one JSON object per record, in order; each record
// carries "cdev" 12 unless `partner`.
std::vector<dizodi::Params> addDeviceBody(const std::vector<KVXDevice>& devices, bool partner);
// The "option" query value: decided by the first record alone. A Wi-Fi+BLE
// product gives its own protocol control option; any other record gives it
// when the first device of `selected` (the selected home) whose uuid equals
// the record's rootUuid (else its uuid) is a Wi-Fi+BLE product.
std::optional<std::int64_t> addDeviceOption(const std::vector<KVXDevice>& devices, const KVXLocation* selected);
// POST "device/add" with the body and "option" above; the answer is the list
// of the records the cloud created. Not sent again after a token refresh
// once `call` has ended, nor at all once its session has ended
// (dizodi::detail::RequestCall).
void requestAddDevices(KVXRouter& router, const KVXDataManager& cache, const std::vector<KVXDevice>& devices,
                       dizodi::Completion<std::vector<KVXDevice>> completion, dizodi::detail::RequestCall call = {});

// ---- updating and deleting ----

// {"uuid", then "label", "groupId", "extraInfo", "elementInfos" when set};
// nothing for a record without uuid.
std::optional<dizodi::Params> updateDeviceParams(const KVXDevice& device);
// A record without uuid completes with "An error occurred, please try again
// later" and sends nothing; nor is anything sent once `call`'s session has
// ended (dizodi::detail::RequestCall).
void requestUpdateDevice(KVXRouter& router, const KVXDevice& device, dizodi::Completion<KVXDevice> completion,
                         dizodi::detail::RequestCall call = {});
// What an update changes in a device record: applied to the cached record,
// it gives the record the update sends.
using DeviceEdit = std::function<void(KVXDevice&)>;
// `edit` applied to the cached device with `device`'s uuid, or to `device`
// itself when the cache does not hold it.
KVXDevice editedDevice(const KVXDataManager& cache, const KVXDevice& device, const DeviceEdit& edit);
// Stores an update the cloud took: `sent`, made by `edit` and sent at
// `ticket` (KVXDataManager::recordRequestSent), and `answer`, the cloud's
// record after it. Other answers may have landed while it was under way, so
// the cache takes `edit` applied to the device as cached now, with the fields
// the request carried as sent (the cloud wrote them) and those it left out as
// the answer has them (the cloud kept them), else as cached. A device
// removed meanwhile stays removed. `done` runs once either way, after the
// cache.
void storeUpdatedDevice(KVXDataManager& cache, const dizodi::detail::RecordTicket& ticket, const KVXDevice& sent,
                        const KVXDevice& answer, const DeviceEdit& edit, const std::function<void()>& done);
// {"uuid": the record's uuid, the empty text when it has none}. Nothing is
// sent once `call`'s session has ended (dizodi::detail::RequestCall).
void requestDeleteDevice(KVXRouter& router, const KVXDevice& device, dizodi::Completion<KVXDevice> completion,
                         dizodi::detail::RequestCall call = {});

// ---- pairing codes ----

// The TV-box code: {"config": {"locationId", "token", "kivoApiKey",
// "partnerId", "appKey", "appSecretKey"}, "verifyId": the TV-box verification
// id setting, "expireIn": 120}. Without the app key and secret, or without a
// well-formed verification id (eight upper-case letters), completes with an
// error and sends nothing.
void requestTvBoxCloudConfig(KVXRouter& router, const KVXDataManager& cache, const std::string& token,
                             const std::string& locationId, dizodi::Completion<KVXActiveCode> completion,
                             detail::RequestCall call = {});
// The device code: {"config": {"locationId", "token", "kivoApiKey",
// "partnerId"}, "verifyId": the given id, else the device verification id
// setting (seven upper-case letters), "expireIn": 120}.
void requestDeviceCloudConfig(KVXRouter& router, const KVXDataManager& cache, const std::string& token,
                              const std::optional<std::string>& verifyId, const std::string& locationId,
                              dizodi::Completion<KVXActiveCode> completion, detail::RequestCall call = {});
// {"code": code}; the answer is a JSON truth value.
void requestRemoveCloudConfigCode(KVXRouter& router, const std::string& code, dizodi::Completion<bool> completion);

}  // namespace dizodi::device
