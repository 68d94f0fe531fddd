#pragma once
// The device service's Bluetooth objects: the shared central's holder, the
// mesh scan service and the Wi-Fi+BLE setup object, made on first use from
// the Bluetooth adapter installed then, and the 3-second pick timer of the
// single-device scan. Touched on the library queue only.
#include <cstdint>
#include <memory>
#include <utility>

#include "dizodi/ble/ble_instance.h"
#include "dizodi/ble/sarn_ble_helper.h"
#include "dizodi/ble/sarn_certificate_update.h"
#include "dizodi/ble/scan_service.h"
#include "dizodi/platform/scheduler.h"

class KVXDataManager;

namespace dizodi::device {

class BleParts {
 public:
  explicit BleParts(ble::SarnLinks links) : links_(std::move(links)) {}

  const std::shared_ptr<KVXBleInstance>& ble();
  const std::shared_ptr<KVXBLEScanService>& scanService();
  // The setup object of the moment (KVXSarnBleHelper's shared instance).
  const std::shared_ptr<KVXSarnBleHelper>& sarn();
  // The Bluetooth certificate updater (one run at a time).
  const std::shared_ptr<KVXSarnBleUpdateCertificateHelper>& certificateUpdater();
  // Cancels the setup and puts a fresh setup object in its place.
  void replaceSarn();

  // The delegate form: the asker of the device information (the service's
  // sarnDelegate behind it) and the closure the setup stored for the app's
  // choice of network.
  std::shared_ptr<KVXSarnBleHelperDelegate> deviceInfoAsker;
  KVXSarnBleHelper::WifiSelectionHandler wifiSelectionHandler;

  // The pick timer: its pending tick and the number of its run.
  platform::TimerHandle pickTick;
  std::uint64_t pickRun = 0;
  bool picking = false;
  void stopPick() {
    picking = false;
    pickTick.cancel();
  }

 private:
  ble::SarnLinks links_;
  std::shared_ptr<KVXBleInstance> ble_;
  std::shared_ptr<KVXBLEScanService> scanService_;
  std::shared_ptr<KVXSarnBleHelper> sarn_;
  std::shared_ptr<KVXSarnBleUpdateCertificateHelper> certificateUpdater_;
};

}  // namespace dizodi::device
