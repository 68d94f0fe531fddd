#pragma once
// A device found near the phone by a Bluetooth scan, or reported by a hub
// that has just paired it, and not yet added to a home.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/ble/wifi_info.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/device/product_model.h"

class KVXGroup;

// Handles of the Bluetooth and Bluetooth Mesh layers, opaque to the record.
namespace dizodi::platform::ble {
class Peripheral;
}  // namespace dizodi::platform::ble
namespace dizodi::platform::mesh {
class UnprovisionedDevice;
}  // namespace dizodi::platform::mesh

// Deliberately without operator==: two records with neither a device UUID nor
// a MAC are not the same device, not even a record and itself (sameDevice).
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

  // The UUID text of `device`, when there is one.
  std::optional<std::string> deviceUuid() const;

  // The first model of `productList` whose productID equals `id` without
  // regard to letter case (a record without id matches the first model
  // without productID).
  template <class Models>
  std::optional<KVXProductModel> product(const Models& productList) const {
    const auto wanted = id ? std::optional<std::string>(dizodi::detail::asciiUppercased(*id)) : std::nullopt;
    for (const KVXProductModel& m : productList) {
      const auto have =
          m.productID ? std::optional<std::string>(dizodi::detail::asciiUppercased(*m.productID)) : std::nullopt;
      if (have == wanted) return m;
    }
    return std::nullopt;
  }

  // Same device: one of the two has a device UUID or a MAC, and their ids
  // (letter case counting), device UUIDs and MACs are equal as optional texts.
  friend bool sameDevice(const KVXMeshScannedDevice& a, const KVXMeshScannedDevice& b);
  // Hash of id, device UUID and MAC (each a presence marker, then the text):
  // records that are the same device hash alike.
  std::size_t hashValue() const;
};
