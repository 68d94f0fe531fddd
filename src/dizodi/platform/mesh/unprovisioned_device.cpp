/*
 * Parses mesh provisioning service data into a device record, whose UUID can then be printed as
 * text.
 */
#include "dizodi/platform/mesh/unprovisioned_device.h"

#include <algorithm>
#include <cstdio>

namespace dizodi::platform::mesh {

std::shared_ptr<UnprovisionedDevice> UnprovisionedDevice::fromAdvertisement(const ble::Advertisement& advertisement) {
  const auto* data = advertisement.serviceDataFor(ble::kMeshProvisioningService);
  // The fixed offsets below rely on these exact lengths: 16 + 2 bytes, plus 4 with a hash.
  if (!data || (data->size() != 18 && data->size() != 22)) return nullptr;
  // std::make_shared cannot reach the private constructor.
  std::shared_ptr<UnprovisionedDevice> device(new UnprovisionedDevice());
  std::copy_n(data->begin(), 16, device->uuid_.begin());
  // Bytes 0x01, 0x02 give 0x0102.
  device->oob_ = static_cast<std::uint16_t>(((*data)[16] << 8) | (*data)[17]);
  if (data->size() == 22) {
    std::array<std::uint8_t, 4> hash{};
    std::copy_n(data->begin() + 18, 4, hash.begin());
    device->uriHash_ = hash;
  }
  return device;
}

std::string UnprovisionedDevice::uuidString() const {
  std::string out;
  out.reserve(36);
  // Two hex digits and the terminator.
  char buf[3];
  for (std::size_t i = 0; i < uuid_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(buf, sizeof buf, "%02X", uuid_[i]);
    out += buf;
  }
  return out;
}

}  // namespace dizodi::platform::mesh
