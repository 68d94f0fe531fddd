#pragma once
// Zigbee devices a hub has paired: the app's record of one, and the cloud
// record the device service registers for it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/device/product_model.h"

class KVXGroup;

// A paired device as the app lists it; the library builds none. Two records
// are the same device when both have a MAC and the MACs are equal: a record
// without MAC is the same as none, itself included, so there is no
// operator== (it would not be reflexive). Hashed by the MAC alone.
struct KVXZigbeePairedDevice {
  std::optional<std::string> id;  // product id
  std::optional<std::string> mac;
  KVXProductType productType{};
  std::optional<std::string> deviceLabel;
  std::shared_ptr<KVXGroup> group;
  bool isAddFailed = false;
  bool isAdded = false;

  bool sameDevice(const KVXZigbeePairedDevice& other) const { return mac && other.mac && *mac == *other.mac; }
  // The product model of `id` in `productList` (see dizodi::device::catalogueEntryFor).
  std::optional<KVXProductModel> product(const std::vector<KVXProductModel>& productList) const;
};

template <>
struct std::hash<KVXZigbeePairedDevice> {
  std::size_t operator()(const KVXZigbeePairedDevice& d) const noexcept {
    return std::hash<std::optional<std::string>>{}(d.mac);
  }
};

namespace dizodi::device {

// The first product model whose id equals `productId` ignoring letter case
// (two absent ids are equal).
std::optional<KVXProductModel> catalogueEntryFor(const std::vector<KVXProductModel>& productList,
                                                 const std::optional<std::string>& productId);

// What the new record is made of besides the paired device and its model.
struct ZigbeeRecordSources {
  std::string endpoint;   // the MQTT endpoint (empty when none)
  std::string partnerId;  // the cached partner id (empty when none)
};

// The cloud record of a device `hub` paired, from its product model `entry`:
// the model's features, element infos (their ids, read as decimal numbers,
// sorted; other keys are skipped and logged) and event features; the
// productInfos [manufacturer, category, sub-category] (30 for a curtain and 31
// for a gate motor); the hub's home and uuid as root; the lower-case MAC and
// the network address as four lower-case hex digits and as a number. Nothing
// for a network address outside 0-65535.
std::optional<KVXDevice> zigbeeDeviceRecord(const KVXMeshScannedDevice& paired, const KVXDevice& hub,
                                            const KVXProductModel& entry, const ZigbeeRecordSources& sources);

}  // namespace dizodi::device
