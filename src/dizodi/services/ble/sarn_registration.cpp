// Registering a configured Wi-Fi+BLE device: its record in the selected home
// with the home's next mesh address, the cloud's registration through the
// device service, then the first part of the join sync to the device.
#include <algorithm>
#include <cstdio>
#include <map>

#include "dizodi/platform/mesh/unprovisioned_device.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/sarn_requests.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/ble/sarn_ble_helper.h"
#include "dizodi/services/ble/sarn_setup_machine.h"
#include "dizodi/services/ble/scan_rules.h"

namespace {

// The device key: the MAC, else the mesh UUID, else the peripheral's
// identifier; lower-cased.
std::string deviceKey(const KVXMeshScannedDevice& device) {
  if (device.mac) return dizodi::detail::asciiLowercased(*device.mac);
  if (device.device) return dizodi::detail::asciiLowercased(device.device->uuidString());
  if (device.peripheral) return dizodi::detail::asciiLowercased(device.peripheral->identifier());
  // With none of the three present the key is empty, and the record's mac is then an empty string.
  return {};
}

// The model's element infos with key "0" read as "1" (a real "1" wins), and
// their ids ascending. A key that is not a decimal number is left out.
void elementsOf(const KVXProductModel& model, std::map<std::string, KVXDeviceElementInfo>& infos,
                std::vector<std::int64_t>& ids) {
  if (!model.kvxProductExtraInfo || !model.kvxProductExtraInfo->elementInfos) return;
  // Keyed by number so that the ids come out in numeric order: as strings "10" sorts before "2",
  // here 2 comes before 10.
  std::map<std::int64_t, std::pair<std::string, KVXDeviceElementInfo>> byId;
  for (const auto& [key, info] : *model.kvxProductExtraInfo->elementInfos) {
    const std::string k = key == "0" ? "1" : key;
    // At most 9 digits, so the largest value is 999999999 and std::stoll cannot throw; signs and
    // spaces are rejected as well.
    if (k.empty() || k.size() > 9 || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto id = std::stoll(k);
    // The map visits keys in string order, so "1" comes after "0" and replaces it.
    byId[id] = {k, info};
  }
  // Both results are filled from the same entries, so each id has its info and the other way
  // round.
  for (const auto& [id, entry] : byId) {
    infos[entry.first] = entry.second;
    ids.push_back(id);
  }
}

// Four hex digits, high byte first: 258 gives "0102". The buffer holds exactly these and the
// terminator. Higher bits would be cut off, so the caller checks the range 0 to 65535 first.
std::string addressText(std::int64_t address) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%02x%02x", static_cast<unsigned>((address >> 8) & 0xff),
                static_cast<unsigned>(address & 0xff));
  return buf;
}

}  // namespace

// Fills in all that the cached data can give, then asks for the mesh address last, as that is the
// only step needing the network. Each way out calls the completion once, with a record or an
// error.
void KVXSarnBleHelper::addDeviceToLocation(const KVXMeshScannedDevice& device,
                                           dizodi::Completion<KVXDevice> completion) {
  const auto* data = sessionData();
  auto* router = sessionRouter();
  // Both are null once the setup's session has ended, so no record is built from another user's
  // data.
  if (!data || !router) return completion(std::nullopt, dizodi::detail::SessionScope::endedError());
  const auto& cache = *data;
  KVXDevice record;
  record.label = device.deviceLabel;
  record.desc = std::string();
  record.mac = deviceKey(device);
  const auto model = device.product(cache.productList());
  if (!model || !model->productID) {
    completion(std::nullopt, KVXError::custom("Product Id unsupported", KVXErrorCode::bleDeviceUnSupportForAdd));
    return;
  }
  record.productID = model->productID;
  std::map<std::string, KVXDeviceElementInfo> infos;
  std::vector<std::int64_t> ids;
  elementsOf(*model, infos, ids);
  record.elementInfos = std::move(infos);
  record.elementIDS = std::move(ids);
  const auto& extra = model->kvxProductExtraInfo;
  if (extra) record.features = extra->features;
  const auto& base = model->baseInfo;
  const auto& category = model->categoryInfo;
  const bool motor =
      device.productType && productCategoryType(*device.productType) == KVXProductCategoryType::MOTOR_CONTROLLER;
  // Three numbers in fixed places, with 0 for a missing one. Base {1, 2, 3} and category {4, 5}
  // give {3, 4, 5}, or {3, 4, 0} for a motor controller; protocolCTL below becomes 2.
  record.productInfos = std::vector<std::int64_t>{
      base && base->size() >= 3 ? (*base)[2] : 0,
      category && !category->empty() ? (*category)[0] : 0,
      motor ? 0 : (category && category->size() >= 2 ? (*category)[1] : 0),
  };
  if (base && base->size() >= 2) record.protocolCTL = (*base)[1];
  if (device.group) record.groupID = device.group->uuid;
  record.cdev = 0;
  // The firmware code and version are read from the setup's own target, not from the device passed
  // in; without them they are 0 and an empty string.
  const auto& target = targetDevice_;
  record.firmCode = target && target->firmCode ? *target->firmCode : 0;
  record.firmVer = target && target->firmVersion ? *target->firmVersion : std::string();

  const auto location = cache.selectedLocation();
  if (!location || !location->uuid) {
    completion(std::nullopt, KVXError::custom("Cannot get selectedLocation", KVXErrorCode::unknow));
    return;
  }
  record.locationID = location->uuid;
  KVXDeviceExtraInfo extraInfo;
  // Only the keys and the uuid are taken over from the home. A home without mesh data still yields
  // a mesh entry, left at its defaults.
  BleMesh mesh;
  if (location->extraInfo && location->extraInfo->bleMesh) {
    mesh.appKeys = location->extraInfo->bleMesh->appKeys;
    mesh.networkKeys = location->extraInfo->bleMesh->networkKeys;
    mesh.uuid = location->extraInfo->bleMesh->uuid;
  }
  extraInfo.bleMesh = mesh;
  if (extra) extraInfo.eventSupport = extra->eventFeatures;
  record.extraInfo = extraInfo;
  const auto partner = cache.partnerInfo();
  record.partnerID = partner && partner->partnerID ? *partner->partnerID : std::string();
  const auto app = cache.appBaseInfo();
  record.endpoint = app && !app->kvxMqttHosts.empty() ? app->kvxMqttHosts.front().endpoint : std::string();

  // The answer comes later, so the record and the completion move into the closure and must not be
  // used here afterwards.
  location->getNextMeshAddress(
      *router,
      [record = std::move(record), own = device.nwkAddr, completion = std::move(completion)](
          std::optional<std::int64_t> address, std::optional<KVXError> error) mutable {
        // An authentication error ends the attempt; after other errors the device's own address
        // may still serve.
        if (error && error->kind() == KVXError::Kind::unAuthenticated)
          return completion(std::nullopt, std::move(error));
        // If the request gives no address and the device brought 5, the record gets nwkAddr "0005"
        // and srcAddr 5. With neither, or a value beyond 16 bits, the registration stops.
        const auto chosen = address ? address : own;
        if (!chosen || *chosen < 0 || *chosen > 65535) {
          completion(std::nullopt, KVXError::custom("Cannot get mesh address", KVXErrorCode::unknow));
          return;
        }
        record.nwkAddr = addressText(*chosen);
        record.srcAddr = *chosen;
        completion(std::move(record), std::nullopt);
      },
      setupCall());
}

// The setup's number is copied when the call is made, so a request begun in one setup counts as
// ended as soon as setup_ changes, even if another setup is running by then.
dizodi::detail::RequestCall KVXSarnBleHelper::setupCall() const {
  const auto ended = [weak = weak_from_this(), setup = setup_] {
    const auto self = weak.lock();
    return !self || self->setup_ != setup;
  };
  return session_ ? session_->call(ended) : dizodi::detail::RequestCall(ended);
}

void KVXSarnBleHelper::registerDevice(std::optional<KVXDevice> record, std::optional<KVXError> error) {
  if (!record) {
    finish(error.value_or(KVXError::custom("Cannot get mesh address", KVXErrorCode::unknow)));
    return;
  }
  const auto setup = setup_;
  links_.addDevices(
      {*record},
      [weak = weak_from_this(), setup](std::optional<std::vector<KVXDevice>> list, std::optional<KVXError> error) {
        auto self = weak.lock();
        // An answer for a setup that has ended or been replaced is dropped, so it cannot touch the
        // state of a newer one.
        if (!self || self->setup_ != setup) return;
        if (error || !list || list->empty()) {
          self->finish(error.value_or(KVXError::custom("The cloud registered no device", KVXErrorCode::unknow)));
          return;
        }
        // From here on the cloud's record is used, not the one sent; the join frame below is built
        // from it.
        self->addedDeviceInfo_ = list->front();
        // The group's element id, from the cached groups.
        std::int64_t groupElement = 0;
        const auto* data = self->sessionData();
        // A sign-out may have come while the cloud was answering, so the session is checked again
        // before the groups are read.
        if (!data) return self->finish(dizodi::detail::SessionScope::endedError());
        // The element id stays 0 when the record has no group, when the group is not cached, or
        // when it has no element id.
        if (self->addedDeviceInfo_->groupID) {
          for (const auto& g : data->groupList()) {
            if (g->uuid == self->addedDeviceInfo_->groupID) {
              groupElement = g->elementID.value_or(0);
              break;
            }
          }
        }
        auto frame = dizodi::ble::sarn::joinFirstPart(*self->addedDeviceInfo_, groupElement);
        if (!frame.ok()) {
          self->finish(std::move(frame).error());
          return;
        }
        // Written now, before the device service announces the device to its hub.
        self->writeMessage(frame.value(), "----sendDeviceSyncDevJoinFirstPartMessage: first)");
        self->machine_->joinStarted();
      },
      setupCall());
}
