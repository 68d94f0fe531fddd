// Firmware: the app asks whether a device runs the latest firmware and has
// it update, finds a light's node for an update over Bluetooth, sends it an
// image and cancels (or turns to Zigbee, actor_zigbee.cpp). Each call ends
// once; an update's progress only goes forward.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::actOnFirmware() {
  auto device = app().device();
  const auto roll = random_.below(100);
  const std::string uuid = pickDevice();
  if (roll < 15) {
    const auto id = track("checkFirmwareIsLatestWith " + uuid);
    return device->checkFirmwareIsLatestWith(
        uuid, [this, id](std::optional<dizodi::device::FirmwareCheck> check, std::optional<KVXError> e) {
          if (check && e) fail("checkFirmwareIsLatestWith (call " + std::to_string(id) + ") answered and failed");
          completed(id, e.has_value());
        });
  }
  if (roll < 30) {
    const bool named = random_.chance(50);
    const auto id = track("requestUpdateFirmwareForDeviceWith " + uuid + (named ? " to rev300/1.2.3" : ""));
    auto done = [this, id](std::optional<bool> accepted, std::optional<KVXError> e) {
      if (accepted.value_or(false) && e)
        fail("an update request (call " + std::to_string(id) + ") both took and failed");
      completed(id, e.has_value() || !accepted.value_or(false));
    };
    if (named) return device->requestUpdateFirmwareForDeviceWith(uuid, "rev300/1.2.3", done);
    return device->requestUpdateFirmwareForDeviceWith(uuid, done);
  }
  if (roll < 55) return updateOverBluetooth();
  if (roll < 62) return stopBleScan("cancelOTAProgress");
  actOnZigbee();
}

namespace {

// The device record of a light of the cache (or of one nobody has).
KVXDevice lightRecord(const std::vector<KVXDevice>& devices, const std::string& uuid) {
  for (const auto& d : devices) {
    if (d.uuid == uuid) return d;
  }
  KVXDevice d;
  d.uuid = uuid;
  d.productID = CloudModel::kLightProduct;
  return d;
}

}  // namespace

void World::updateOverBluetooth() {
  auto device = app().device();
  const auto light = lightRecord(app().cache().allDevices(), pickDevice());
  // A progress that goes back is a fault; one closure per call.
  const auto forward = [this](std::string call) {
    auto last = std::make_shared<std::optional<std::int64_t>>();
    return [this, call = std::move(call), last](std::int64_t percent) {
      if (*last && percent < **last) {
        fail("the progress of " + call + " went back from " + std::to_string(**last) + " to " +
             std::to_string(percent));
      }
      *last = percent;
    };
  };
  // The node found last, or else the light located last (not found for an update).
  const auto node = otaNode_ ? otaNode_ : holder_ ? holder_->scanned.peripheral : nullptr;
  if (node && random_.chance(otaNode_ ? 80 : 40)) {
    // The image of the update: sometimes empty.
    std::vector<std::uint8_t> image(random_.chance(10) ? 0 : 16 + random_.below(200));
    for (auto& b : image) b = static_cast<std::uint8_t>(random_.below(256));
    const auto id = track("startOTAFor " + light.uuid.value_or("") + " with " + node->identifier() + ", " +
                          std::to_string(image.size()) + " bytes");
    device->startOTAFor(light, node, std::move(image), forward("startOTAFor (call " + std::to_string(id) + ")"),
                        [this, id](bool ok) { completed(id, !ok); });
    return;
  }
  const auto id = track("scanOTADeviceWith " + light.uuid.value_or(""));
  device->scanOTADeviceWith(
      light, forward("scanOTADeviceWith (call " + std::to_string(id) + ")"),
      [this, id](std::optional<std::shared_ptr<platform::ble::Peripheral>> node, std::optional<KVXError> e) {
        if (node && *node && !e) otaNode_ = *node;
        completed(id, e.has_value());
      });
  // The lights near keep advertising while it looks.
  const int process = process_;
  for (int i = 0; i < 3; ++i) {
    queue_->postAfter(std::chrono::milliseconds(random_.below(20000)), [this, process] {
      if (process == process_ && !killing_ && !ending_) advertiseNearby();
    });
  }
}

}  // namespace dizodi::sim
