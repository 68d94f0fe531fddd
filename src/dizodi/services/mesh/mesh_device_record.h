#pragma once
// The device record of a provisioned and configured mesh node, as the cloud
// registers it: built from the node, the hub it joined, the scanned device
// (label, group, product id) and the matching product model. Pure.
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/core/base_config.h"
#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/device/device.h"

namespace dizodi::mesh {

struct DeviceRecordSources {
  std::optional<KVXPartnerBaseInfo> partnerInfo;
  std::optional<std::string> mqttEndpoint;
};

// Nothing when no product model matches the scanned device's id.
template <class Models>
std::optional<KVXDevice> createDevice(const platform::mesh::Node& node, const KVXDevice& hub,
                                      const KVXMeshScannedDevice& scanned, const Models& productList,
                                      const DeviceRecordSources& sources);

std::optional<KVXDevice> createDeviceFromModel(const platform::mesh::Node& node, const KVXDevice& hub,
                                               const KVXMeshScannedDevice& scanned, const KVXProductModel& model,
                                               const DeviceRecordSources& sources);

template <class Models>
std::optional<KVXDevice> createDevice(const platform::mesh::Node& node, const KVXDevice& hub,
                                      const KVXMeshScannedDevice& scanned, const Models& productList,
                                      const DeviceRecordSources& sources) {
  const auto model = scanned.product(productList);
  if (!model) return std::nullopt;
  return createDeviceFromModel(node, hub, scanned, *model, sources);
}

}  // namespace dizodi::mesh

// The firmware version text of a version number: 7 → 0.0.7, 42 → 0.4.2,
// 123 → 1.2.3, 1024 → 10.2.4, below 1 → 0.0.0.
std::string meshVersionString(std::int64_t version);
