#pragma once
// A device found near the phone by a Bluetooth scan, or reported by a hub
// that has just paired it, and not yet added to a home.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/ble/wifi_info.h"
#include "dizodi/model/product_catalogue.h"

class KVXGroup;

// Handles of the Bluetooth and Bluetooth Mesh layers, opaque to the record.
namespace dizodi::platform::ble {
class Peripheral;
}  // namespace dizodi::platform::ble
namespace dizodi::platform::mesh {
class UnprovisionedDevice;
}  // namespace dizodi::platform::mesh

struct KVXMeshScannedDevice {
  std::optional<std::string> id;  // product id
  // The mesh stack's record of an unprovisioned mesh device (its UUID and name).
  std::shared_ptr<dizodi::platform::mesh::UnprovisionedDevice> device;
  // The advertising peripheral.
  std::shared_ptr<dizodi::platform::ble::Peripheral> peripheral;
  std::optional<std::int64_t> rssi;
  std::optional<KVXProductType> productType;
  std::optional<std::string> mac;  // hex digits
  std::optional<std::string> deviceLabel;
  std::shared_ptr<KVXGroup> group;  // the room or group to join
  std::optional<std::int64_t> nwkAddr;
  bool isAddFailed = false;
  bool isAdded = false;
  std::vector<KVXWifiInfo> lstWifiScanned;
  std::optional<std::string> firmVersion;
  std::optional<std::int64_t> firmCode;
};
