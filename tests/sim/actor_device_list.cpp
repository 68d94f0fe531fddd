// The app's device records: the whole list fetched or reloaded, one device
// asked for, devices added by record, the product models fetched and read,
// and the devices that fit an automation.
//
// Checked: each completion runs once and hands out only the user's devices
// (one asked for is the one handed); a list that replaces the cached one joins
// the world's list-version checks; a reload's flag says whether it failed; the
// product models the service keeps are the cloud's; the devices that fit an
// automation come from those the app gave.
#include <algorithm>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/product/product_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::actOnDeviceRecords() {
  const auto roll = random_.below(100);
  if (roll < 25) return app().device()->getAllDevices(listDone(trackList("getAllDevices")));
  if (roll < 40) {
    const auto id = trackList("reloadDeviceList");
    return app().device()->reloadDeviceList([this, id](std::optional<bool> failed, std::optional<KVXError> e) {
      listAnswered(id, e.has_value());
      completed(id, e);
      if (failed != std::optional<bool>(e.has_value()))
        fail("reloadDeviceList (call " + std::to_string(id) + ") reported the flag " +
             (failed ? std::to_string(*failed) : std::string("(none)")) + (e ? " with an error" : " without one"));
    });
  }
  if (roll < 60) {
    const std::string device = pickDevice();
    const auto id = track("getDeviceWith " + device);
    return app().device()->getDeviceWith(device,
                                         [this, id, device](std::optional<KVXDevice> d, std::optional<KVXError> e) {
                                           completed(id, e, uuidOf(d));
                                           if (d && d->uuid && *d->uuid != device)
                                             fail("the device handed for " + device + " is " + *d->uuid);
                                         });
  }
  if (roll < 70) return addDeviceRecord();
  if (roll < 80) {
    const auto id = track("getProductModelsList");
    return app().product()->getProductModelsList(
        [this, id](std::optional<std::vector<KVXProductModel>> list, std::optional<KVXError> e) {
          completed(id, e);
          checkProducts(list);
        });
  }
  if (roll < 85) {
    log_.add("app: products");
    return checkProducts(std::nullopt);
  }
  // What fits an automation: some of what the app gives, never more.
  const auto type = random_.pick(std::vector<KVXAutomationEventType>{
      KVXAutomationEventType::StateChange, KVXAutomationEventType::SwitchScene, KVXAutomationEventType::MotionEvent,
      KVXAutomationEventType::DoorState, KVXAutomationEventType::SelfReverse});
  std::vector<KVXDevice> from;
  for (const auto& d : app().cache().allDevices()) from.push_back(d);
  log_.add("app: getListDevicesSupport of " + std::to_string(from.size()) + " device(s)");
  const auto fits = app().automation()->getListDevicesSupport(type, from);
  const auto given = uuidOf(from);
  for (const auto& uuid : uuidOf(fits)) {
    if (!given.count(uuid)) fail("getListDevicesSupport handed " + uuid + ", which the app did not give");
  }
  if (fits.size() > from.size()) fail("getListDevicesSupport handed more devices than the app gave");
}

void World::addDeviceRecord() {
  // A device the app registers itself: mostly in the user's hub home, with a
  // MAC of its own (sometimes one the user's devices already have).
  const std::string home = pickHome();
  KVXDevice d;
  d.label = "Added";
  d.locationID = home;
  d.productID = CloudModel::kPlugProduct;
  d.firmVer = "1.0.300";  // a Wi-Fi+BLE plug: its firmware can be checked
  d.mac = "AA:BB:CC:00:00:" + std::to_string(10 + random_.below(6));
  d.eid = 40 + static_cast<std::int64_t>(random_.below(20));
  const auto id = track("addDevices in " + home);
  aimSignOutMidFlow("an add by record");
  app().device()->addDevices({d},
                             [this, id, home](std::optional<std::vector<KVXDevice>> list, std::optional<KVXError> e) {
                               completed(id, e, uuidOf(list));
                               if (e && list && !list->empty())
                                 fail("addDevices in " + home + " failed but handed devices");
                             });
}

void World::checkProducts(const std::optional<std::vector<KVXProductModel>>& handed) {
  // The cloud's product models, in its order; the service keeps them.
  std::vector<std::string> cloud;
  for (const auto& model : CloudModel::catalogue()) cloud.push_back(model.value("modelId", ""));
  const auto ids = [](const std::vector<KVXProductModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.productID.value_or(""));
    return out;
  };
  if (handed && !handed->empty() && ids(*handed) != cloud) fail("getProductModelsList handed models not the cloud's");
  const auto kept = ids(app().product()->products());
  if (!kept.empty() && kept != cloud) fail("the product service keeps models not the cloud's");
}

}  // namespace dizodi::sim
