/*
 * Compares and hashes scanned devices by the same three values: product id, device UUID and MAC.
 */
#include "dizodi/records/ble/mesh_scanned_device.h"

#include <functional>

#include "dizodi/platform/mesh/unprovisioned_device.h"

std::optional<std::string> KVXMeshScannedDevice::deviceUuid() const {
  if (!device) return std::nullopt;
  return device->uuidString();
}

bool sameDevice(const KVXMeshScannedDevice& a, const KVXMeshScannedDevice& b) {
  const auto ua = a.deviceUuid();
  const auto ub = b.deviceUuid();
  // Without this, two records lacking both UUID and MAC would match on product id alone.
  if (!ua && !a.mac && !ub && !b.mac) return false;
  return a.id == b.id && ua == ub && a.mac == b.mac;
}

std::size_t KVXMeshScannedDevice::hashValue() const {
  std::size_t h = 0;
  auto feed = [&h](const std::optional<std::string>& text) {
    // The added 1 helps keep an empty text apart from a missing one.
    h = h * 1099511628211ull + (text ? 1 : 0);
    if (text) h = h * 1099511628211ull + std::hash<std::string>{}(*text);
  };
  feed(id);
  feed(deviceUuid());
  feed(mac);
  return h;
}
