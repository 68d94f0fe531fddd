// The app edits its devices: renames one, moves one to a group (a light asks
// its hub first, a timed exchange over the broker) or deletes one; it sends a
// device its certificate, part by part through its hub or over Bluetooth.
// Aimed: a move of a device right after its rename completed (the move
// carries the record as the library holds it once it heard the rename).
//
// Checked: each completion runs once and hands out only the user's devices;
// a device handed out is the one asked for.
#include "dizodi/cache/data_manager.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::editDevice() {
  const std::string device = pickUuid(uuidsIn(app().cache().allDevices()), "device-");
  const auto done = [this, device](std::size_t id, const std::optional<KVXDevice>& d,
                                   const std::optional<KVXError>& e) {
    completed(id, e, uuidOf(d));
    if (d && d->uuid && *d->uuid != device) fail("the device handed for " + device + " is " + *d->uuid);
  };
  const auto roll = random_.below(100);
  appChanges(device);
  const auto rename = [this, device, done] {
    const auto id = track("updateDevice " + device);
    app().device()->updateDevice(device, freshLabel("Renamed"), std::nullopt,
                                 [this, id, done, device](std::optional<KVXDevice> d, std::optional<KVXError> e) {
                                   done(id, d, e);
                                   if (!e) aimMoveAfterRename(device);
                                 });
  };
  if (roll < 40) {
    rename();
  } else if (roll < 80) {
    const std::string group = pickUuid(uuidsIn(app().cache().groupList()), "group-");
    const auto id = track("setGroupForDeviceWith " + device + " to " + group);
    app().device()->setGroupForDeviceWith(
        device, group, [id, done](std::optional<KVXDevice> d, std::optional<KVXError> e) { done(id, d, e); });
  } else {
    const auto id = track("deleteDeviceWith " + device, device);
    return app().device()->deleteDeviceWith(
        device, [id, done](std::optional<KVXDevice> d, std::optional<KVXError> e) { done(id, d, e); });
  }
  // A rename right behind the rename (whose answer then comes late) or the
  // move (whose cloud step then comes after the rename).
  if (aimSecondEdit(device, roll < 40)) rename();
}

void World::aimMoveAfterRename(const std::string& device) {
  if (appUser_.empty() || storedUser() != appUser_ || !aim(30)) return;
  log_.add("world: aimed: a move of " + device + " right after its rename completed");
  queue_->post([this, device, process = process_] {
    if (process != process_ || killing_ || ending_) return;
    const std::string group = pickUuid(uuidsIn(app().cache().groupList()), "group-");
    const auto id = track("setGroupForDeviceWith " + device + " to " + group);
    app().device()->setGroupForDeviceWith(device, group,
                                          [this, id, device](std::optional<KVXDevice> d, std::optional<KVXError> e) {
                                            completed(id, e, uuidOf(d));
                                            if (d && d->uuid && *d->uuid != device)
                                              fail("the device handed for " + device + " is " + *d->uuid);
                                          });
  });
}

void World::updateCertificate() {
  const std::string device = pickDevice();
  // Mostly the configured device CA; sometimes one the app gives.
  const auto given = random_.chance(30) ? std::optional<std::string>(simDeviceCaPem()) : std::nullopt;
  const bool ble = random_.chance(20);
  const auto id = track(std::string(ble ? "sendCertficateViaBleToDeviceWith " : "sendCertficateViaMqttToDeviceWith ") +
                        device + (given ? " (given)" : ""));
  auto done = [this, id](std::optional<bool> sent, std::optional<KVXError> e) {
    completed(id, e, !sent.value_or(false));
  };
  if (ble) {
    app().device()->sendCertficateViaBleToDeviceWith(device, given, done);
    return aimSignOutMidFlow("a certificate update over Bluetooth", "", &certificateAims_);
  }
  app().device()->sendCertficateViaMqttToDeviceWith(device, given, done);
}

}  // namespace dizodi::sim
