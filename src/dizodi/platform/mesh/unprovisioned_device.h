#pragma once
// An unprovisioned Bluetooth Mesh device as its advertisement of the Mesh
// Provisioning Service describes it: the device UUID (16 bytes), the OOB
// information (2 bytes, big-endian) and the optional URI hash (4 bytes), read
// from the service data of 0x1827. The record also carries a name the scan
// gives it (the product id). Shared by the scans and the mesh stack.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dizodi/platform/ble/bluetooth_adapter.h"

namespace dizodi::platform::mesh {

class UnprovisionedDevice {
 public:
  // The record of an advertisement carrying 18 or 22 bytes of 0x1827 service
  // data; nothing for any other advertisement.
  static std::shared_ptr<UnprovisionedDevice> fromAdvertisement(const ble::Advertisement& advertisement);

  const std::array<std::uint8_t, 16>& uuid() const { return uuid_; }
  // The UUID as upper-case 8-4-4-4-12 text.
  std::string uuidString() const;
  std::uint16_t oobInformation() const { return oob_; }
  const std::optional<std::array<std::uint8_t, 4>>& uriHash() const { return uriHash_; }

  std::optional<std::string> name;

 private:
  UnprovisionedDevice() = default;
  std::array<std::uint8_t, 16> uuid_{};
  std::uint16_t oob_ = 0;
  std::optional<std::array<std::uint8_t, 4>> uriHash_;
};

}  // namespace dizodi::platform::mesh
