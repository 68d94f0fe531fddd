#pragma once
// The Wi-Fi+BLE devices over Bluetooth: the scan for the maker's devices
// (service 6B76), and the setup object that connects to the chosen one,
// walks it through the 26 setup steps (ble/sarn_setup_machine.h), registers
// it in the selected home and sends it the join sync.
//
// Everything runs on the library queue; the closures handed to the app (the
// Wi-Fi selection, the device information) move there and do nothing once
// the setup has ended or been cancelled. A setup ends exactly once: with the
// cloud's record, or with an error (then disconnected). It never hangs:
// connecting and finding the characteristics 15 s, each device answer 10 s,
// the device's Wi-Fi scan 30 s, its network status after the credentials
// 60 s; no limit while the app chooses a network or names the device.
//
// A scan lasts `timeout` seconds and its completion then receives the list
// found (also when it was stopped before); a stale time-out (a newer scan
// started, or a setup is connecting) only completes its own call. When the
// central is not powered on, or there is no Bluetooth backend, scans and the
// setup's connection fail at once with the Bluetooth-unavailable error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/records/ble/ble_instance.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/ble/wifi_info.h"
#include "dizodi/records/device/device.h"
#include "dizodi/messages/sarn_base_message.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/services/ble/ble_handlers.h"

class KVXDataManager;
class KVXRouter;

namespace dizodi::ble {
class SarnSetupMachine;
}  // namespace dizodi::ble

// Asked for the device's label and group before the registration.
class KVXSarnBleHelperDelegate {
 public:
  virtual ~KVXSarnBleHelperDelegate() = default;
  virtual void didConnectDeviceSuccess(dizodi::SetDeviceInfoHandler setDeviceInfoHandler) = 0;
};

namespace dizodi::ble {

// What the setup needs beyond Bluetooth: the data cache, the REST router
// (the home's next mesh address; the environment and hosts), the device
// service's registration and the library queue it runs on.
struct SarnLinks {
  KVXDataManager* cache = nullptr;
  KVXRouter* router = nullptr;
  // The third argument is the add's call: whether it has ended meanwhile
  // (then the request is not sent again after a token refresh) and the
  // session it began in (once that has ended, nothing is sent).
  std::function<void(const std::vector<KVXDevice>&, dizodi::Completion<std::vector<KVXDevice>>,
                     dizodi::detail::RequestCall)>
      addDevices;
  std::shared_ptr<platform::Scheduler> queue;
};

// The device-API host text the devices are given: the deviceAPI host without
// scheme, followed by "/staging" in development. Nothing when it is not set.
std::optional<std::string> deviceApiHostText(const KVXRouter& router);

}  // namespace dizodi::ble

class KVXSarnBleHelper : public dizodi::platform::ble::CentralDelegate,
                         public dizodi::platform::ble::PeripheralDelegate,
                         public std::enable_shared_from_this<KVXSarnBleHelper> {
 public:
  using DevicesCompletion = dizodi::Completion<std::vector<KVXMeshScannedDevice>>;
  using ProgressHandler = std::function<void(std::int64_t)>;
  using WifiListHandler = std::function<void(const std::vector<KVXWifiInfo>&)>;
  using WifiSelectionHandler = std::function<void(std::string, std::string)>;
  using WifiErrorHandler = dizodi::ble::WifiErrorHandler;
  // The end of a setup: the cloud's record, or the error it ended with.
  using FinishHandler = std::function<void(std::optional<KVXDevice>, std::optional<KVXError>)>;

  KVXSarnBleHelper(std::shared_ptr<KVXBleInstance> ble, dizodi::ble::SarnLinks links);
  ~KVXSarnBleHelper() override;

  std::shared_ptr<dizodi::platform::ble::Central> centralManager() const { return ble_->centralManager(); }

  // ---- scanning ----
  // What the scan accepts (the device service sets both before a scan).
  std::optional<KVXProductType> productType = KVXProductType::Sarn_IR_Controller;
  std::vector<std::string> allProductIds;
  // The current scan result, in order of first discovery.
  std::vector<KVXMeshScannedDevice> devices;
  DevicesCompletion didDetectedDevicesHandler;

  // Starts a scan of `timeout` seconds for service 6B76.
  void startScan(std::int64_t timeout, DevicesCompletion didDetectedDevicesHandler, DevicesCompletion completion);
  // Stops the scan: clears the central's delegate when it is this object and
  // stops the central's scan.
  void stopScan();
  void handleDiscoveredPeripheral(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                                  const dizodi::platform::ble::Advertisement& advertisement, std::int64_t rssi);

  // ---- the setup ----
  // Asked for the label and group at step 24 (held weakly; the delegate form sets it).
  std::weak_ptr<KVXSarnBleHelperDelegate> delegate;

  // Starts setting `device` up. Before it returns, `wifiSelectionHandler`
  // holds the closure through which the app hands over the chosen network
  // (always stored; it moves the setup on at the Wi-Fi scan and after a join
  // error). `finish` is called once, at the end. The setup holds the session
  // it starts in: every step reads the user's data through it, and a
  // sign-out at any step ends the setup at once (nothing more is written to
  // the device or sent to the cloud), `finish` then getting "You are not
  // logged in".
  void startConfig(const KVXMeshScannedDevice& device, ProgressHandler didUpdateProgessing,
                   WifiListHandler wifiScanCompletedHandler, WifiSelectionHandler& wifiSelectionHandler,
                   WifiErrorHandler wifiConnectErrorHandler, FinishHandler finish);
  // Stops a running setup: disconnects and forgets the target, the step, the
  // chosen network and the Wi-Fi handlers. A setup under way ends once with
  // "The add was cancelled"; its other closures then report nothing.
  void cancelConfig();
  // The same, ending a setup under way with `error`.
  void cancelConfig(KVXError error);

  const std::optional<KVXMeshScannedDevice>& targetDevice() const { return targetDevice_; }
  const std::optional<KVXDevice>& addedDeviceInfo() const { return addedDeviceInfo_; }
  std::optional<KVXSarnConfigurationStep> sarnConfigStep() const;

  // ---- CentralDelegate ----
  void centralDidUpdateState(dizodi::platform::BluetoothState state) override;
  void didDiscover(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                   const dizodi::platform::ble::Advertisement& advertisement, std::int64_t rssi) override;
  void didConnect(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral) override;
  void didFailToConnect(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                        const std::optional<std::string>& error) override;
  void didDisconnect(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                     const std::optional<std::string>& error) override;

  // ---- PeripheralDelegate ----
  void didDiscoverServices(dizodi::platform::ble::Peripheral& peripheral,
                           const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(dizodi::platform::ble::Peripheral& peripheral, const std::string& service,
                                  const std::optional<std::string>& error) override;
  void didUpdateValue(dizodi::platform::ble::Peripheral& peripheral, const std::string& characteristic,
                      const dizodi::platform::ble::Bytes& value) override;
  void didWriteValue(dizodi::platform::ble::Peripheral& peripheral, const std::string& characteristic,
                     const std::optional<std::string>& error) override;

 private:
  friend class dizodi::ble::SarnSetupMachine;

  // Connects the target's peripheral (15 s to find the characteristics).
  void connect(const KVXMeshScannedDevice& device);
  void connectWhen(dizodi::platform::BluetoothState state, const KVXMeshScannedDevice& device);
  // Goes on with scan `run` once the state is known; the scan ends at `end`.
  void judgeScan(dizodi::platform::BluetoothState state, std::uint64_t run,
                 dizodi::platform::Scheduler::Clock::time_point end, DevicesCompletion completion);
  // The Wi-Fi selection: stores the network; moves on at steps 9 and 12.
  void selectWifi(std::string ssid, std::string password);
  // The set-device-info handler's work: label and group, then registration.
  void setDeviceInfo(std::optional<std::string> label, std::optional<std::string> groupId);
  // Writes a frame to the device (with response); false when not connected.
  bool writeMessage(const KVXSarnBaseMessage& message, std::string_view line);
  // Ends the setup once: disconnected, the app told (`later`: from a task
  // posted to the queue, as at a sign-out, which must end first).
  void finish(std::optional<KVXError> error, bool later = false);
  // The user's data and the router of the setup's session; null once it has
  // ended (or with no setup under way).
  const KVXDataManager* sessionData() const;
  KVXRouter* sessionRouter();
  // Disconnects and forgets the target, the step, the chosen network and the
  // Wi-Fi handlers; reports nothing.
  void release();
  // The time limit of what the setup waits for now (none: no limit).
  void armTimeout(std::optional<std::chrono::seconds> limit);

  // Registration: the record of the target in the selected home, with the
  // home's next mesh address (or the error), then the cloud's registration.
  void addDeviceToLocation(const KVXMeshScannedDevice& device, dizodi::Completion<KVXDevice> completion);
  void registerDevice(std::optional<KVXDevice> record, std::optional<KVXError> error);
  // The setup now under way as its cloud requests know it: whether it has
  // ended since (finished, timed out, cancelled, or its helper gone; its
  // requests are not sent again) and the session it began in (once that has
  // ended, nothing is sent).
  dizodi::detail::RequestCall setupCall() const;

  std::shared_ptr<KVXBleInstance> ble_;
  dizodi::ble::SarnLinks links_;
  std::uint64_t scanRun_ = 0;

  std::unique_ptr<dizodi::ble::SarnSetupMachine> machine_;
  std::shared_ptr<dizodi::platform::ble::Peripheral> targetPeripheral_;
  std::optional<std::string> writeCharacteristic_;
  std::optional<std::string> notifyCharacteristic_;
  std::optional<KVXMeshScannedDevice> targetDevice_;
  std::optional<KVXDevice> addedDeviceInfo_;
  std::optional<std::pair<std::string, std::string>> selectedWifiInfo_;

  ProgressHandler didUpdateProgessing_;
  WifiListHandler wifiScanCompletedHandler_;
  WifiErrorHandler wifiConnectErrorHandler_;
  FinishHandler finish_;

  // The number of the current setup (0: none); closures of an older one do nothing.
  std::uint64_t setup_ = 0;
  // The session the setup under way began in.
  std::optional<dizodi::detail::SessionScope> session_;
  dizodi::detail::SessionScope::Watch sessionWatch_;
  std::uint64_t setupCount_ = 0;
  dizodi::platform::TimerHandle timeout_;
};
