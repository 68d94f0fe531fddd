#pragma once
// The closures an app hands the Bluetooth flows: the scan's growing device
// list, the Wi-Fi+BLE setup's connection error and its request for the new
// device's label and group.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/ble/wifi_info.h"

namespace dizodi {
// The set-device-info handler: the device's label and group id.
using SetDeviceInfoHandler = std::function<void(std::optional<std::string>, std::optional<std::string>)>;
}  // namespace dizodi

namespace dizodi::ble {
// The devices a scan has found so far.
using DevicesHandler = std::function<void(const std::vector<KVXMeshScannedDevice>&)>;
// Why the device could not join the chosen Wi-Fi network.
using WifiErrorHandler =
    std::function<void(std::optional<std::string>, std::optional<std::string>, KVXWifiConnectionErrorType)>;
}  // namespace dizodi::ble
