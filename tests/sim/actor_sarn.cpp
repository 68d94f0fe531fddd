// The app sets a Wi-Fi+BLE plug up through the facade (the closure form):
// the plug is told the Wi-Fi network, the cloud and the home's mesh keys over
// the simulated adapter, then the cloud registers it in the home at the home's
// next mesh address.
#include <memory>
#include <set>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::sarnAdd() {
  // The plug expects the app's user (or anyone's, when nobody is signed in).
  const SimUser* user = &random_.pick(cloud_.users());
  for (const auto& u : cloud_.users()) {
    if (u.id == appUser_) user = &u;
  }
  // The plug is set up in the selected home.
  selectHubHome();
  auto plug = sarn_->newPlug(*user);
  const auto id = track("startConfigSarnDevice " + plug.peripheral->identifier());
  auto choose = std::make_shared<std::function<void(std::string, std::string)>>();
  const std::string password = sarn_->wifiPassword();
  auto pickHome = [choose, password] {
    if (*choose) (*choose)(SarnSide::kSsid, password);
  };
  aimSignOutMidFlow("a plug's set-up", plug.peripheral->identifier());
  app().device()->startConfigSarnDevice(
      plug, nullptr, [pickHome](const std::vector<KVXWifiInfo>&) { pickHome(); }, *choose,
      [pickHome](std::optional<std::string>, std::optional<std::string>, KVXWifiConnectionErrorType) { pickHome(); },
      [this, id](std::optional<KVXDevice> d) {
        std::set<std::string> uuids;
        if (d && d->uuid) uuids.insert(*d->uuid);
        completed(id, !d, uuids);
      });
}

}  // namespace dizodi::sim
