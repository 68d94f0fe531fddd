// The app adds a mesh light through the facade: the user's hub reports the
// home's next address, the light is provisioned and configured over the
// simulated adapter, and the cloud registers it. The add screen mostly puts
// its own mesh delegate in place first.
#include <optional>
#include <set>

#include "dizodi/frames/header_codes.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::meshAdd() {
  // The hub of the home as the cache holds it.
  std::optional<KVXDevice> hub;
  for (const auto& d : app().cache().allDevices()) {
    if (d.uuid && d.uuid->rfind("hub-", 0) == 0) hub = d;
  }
  if (!hub) return;
  // Mostly the add screen puts its own delegate in place first.
  if (random_.chance(60)) putDelegate(true);
  // The light joins the selected home's network.
  selectHubHome();
  auto light = mesh_->newLight(cloud_.ownerOf(*hub->uuid), CloudModel::kLightProduct);
  const auto id = track("addMeshDevice " + light.peripheral->identifier() + " to " + *hub->uuid);
  aimSignOutMidFlow("a mesh add", light.peripheral->identifier());
  app().device()->addMeshDevice(light, *hub, nullptr,
                                [this, id](std::optional<KVXDevice> d, std::optional<KVXError> e) {
                                  std::set<std::string> uuids;
                                  if (d && d->uuid) uuids.insert(*d->uuid);
                                  completed(id, e, uuids);
                                });
}

void World::controlAdds() {
  auto device = app().device();
  const auto roll = random_.below(100);
  if (roll < 25) {
    log_.add("app: stopMeshAddProcess");
    meshAddStopped_ = true;
    return device->stopMeshAddProcess();
  }
  if (roll < 50) return resumeMeshAdd();
  if (roll < 75) {
    log_.add("app: cancelMeshAddProcess");
    meshAddStopped_ = false;
    return device->cancelMeshAddProcess();
  }
  log_.add("app: cancelSarnConfig");
  device->cancelSarnConfig();
}

void World::resumeMeshAdd() {
  log_.add("app: resumeMeshAddProcess");
  meshAddStopped_ = false;
  app().device()->resumeMeshAddProcess();
}

bool World::meshStatusAsked(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  // The mesh status request: section C2, command C0 on the home's location
  // topic "<endpoint>/<partner>/loc/<home>/49152/cmd".
  for (const auto& u : cloud_.users()) {
    if (topic != std::string(kMqttEndpoint) + "/" + kPartnerId + "/loc/" + u.home + "/49152/cmd") continue;
    if (payload.size() < 11 || payload[1] != 0xC2 || payload[2] != 0xC0) return false;
    const std::uint16_t next = cloud_.takeMeshAddress(u.home);
    hubAnswers(u, {rawValue(KVXIotMessageCmdType::NOTIFY_SUCESSS), 0xC2, 0xC0, static_cast<std::uint8_t>(next >> 8),
                   static_cast<std::uint8_t>(next & 0xFF), 0, 0, payload[7], payload[8],
                   rawValue(KVXIotMessageSenderFrom::DEVICE), 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x40, 2, 0x00, 0x03});
    return true;
  }
  return false;
}

}  // namespace dizodi::sim
