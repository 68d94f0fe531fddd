#pragma once
// The Bluetooth Mesh scan: unprovisioned devices (Mesh Provisioning Service)
// or provisioned nodes acting as proxies (Mesh Proxy Service), recognised by
// their product id and listed as KVXMeshScannedDevice records. The scan
// service also reports the adapter's state to the app.
//
// Everything runs on the library queue; handlers and completions are called
// there. A scan lasts `timeout` seconds: its completion then receives the
// list as it is (also when the scan was stopped before). A later scan does
// not cancel an earlier time-out, but an earlier time-out only completes its
// own call: it leaves a newer scan running and the central's delegate alone.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/ble/ble_instance.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/services/ble/ble_handlers.h"

class KVXDataManager;

// What a mesh scan looks for: proxies (optionally of one product id) or
// unprovisioned devices.
struct KVXBleDeviceScanType {
  struct proxy {
    std::optional<std::string> productId;
  };
  struct unprovision {};
  std::variant<proxy, unprovision> value = unprovision{};

  bool isProxy() const { return std::holds_alternative<proxy>(value); }
};

class KVXBLEScanService : public dizodi::platform::ble::CentralDelegate,
                          public std::enable_shared_from_this<KVXBLEScanService> {
 public:
  using DevicesHandler = dizodi::ble::DevicesHandler;
  using StateHandler = std::function<void(dizodi::platform::BluetoothState)>;

  // Takes its central from `ble`; reads the product models from `cache`;
  // runs on `queue`.
  KVXBLEScanService(std::shared_ptr<KVXBleInstance> ble, KVXDataManager& cache,
                    std::shared_ptr<dizodi::platform::Scheduler> queue);

  std::shared_ptr<dizodi::platform::ble::Central> centralManager() const { return ble_->centralManager(); }

  // The app's handler of the adapter's state.
  StateHandler bluetoothStatusChangedHandler;
  // The unprovisioned device picked for provisioning (the mesh flows set it).
  std::shared_ptr<dizodi::platform::mesh::UnprovisionedDevice> selectedDevice;
  KVXBleDeviceScanType scanType;
  DevicesHandler didDetectedDevicesHandler;
  // The current scan result, in order of first discovery.
  std::vector<KVXMeshScannedDevice> devices;
  // The product ids an advertisement's id must be in.
  std::vector<std::string> allProductIds;

  std::optional<KVXProductType> productType() const { return productType_; }
  // Sets the type and recomputes allProductIds: the type's ids; for no type,
  // the one id of a proxy scan for one product, else every catalogue id.
  void setProductType(std::optional<KVXProductType> type);

  // Starts a scan of `timeout` seconds. When the central is not powered on
  // (or there is no Bluetooth backend) it watches the adapter's state and the
  // completion receives the Bluetooth-unavailable error: at once, or, while
  // the backend has not yet learnt the adapter's state, when it has (at the
  // time-out at the latest).
  void startScan(std::int64_t timeout, DevicesHandler didDetectedDevicesHandler,
                 dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion);
  // Starts the central's scan with the service of the scan type.
  void scanForPeripherals();
  // Stops a scan as the callers do: clears the central's delegate (when it is
  // this service) and stops the central's scan.
  void stopScan();

  // Stores `handler` and watches the adapter's state: each state is logged
  // and handed to the handler; without a backend it receives `unsupported`.
  void requestBluetoothPermission(StateHandler handler);

  void handleDiscoveredPeripheral(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                                  const dizodi::platform::ble::Advertisement& advertisement, std::int64_t rssi);

  // CentralDelegate
  void centralDidUpdateState(dizodi::platform::BluetoothState state) override;
  void didDiscover(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                   const dizodi::platform::ble::Advertisement& advertisement, std::int64_t rssi) override;

 private:
  void watchAdapterState();
  // Goes on with scan `run` once the state is known; the scan ends at `end`.
  void judgeScan(dizodi::platform::BluetoothState state, std::uint64_t run,
                 dizodi::platform::Scheduler::Clock::time_point end,
                 dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion);
  void peripheralManagerDidUpdateState(dizodi::platform::BluetoothState state);

  std::shared_ptr<KVXBleInstance> ble_;
  KVXDataManager& cache_;
  std::shared_ptr<dizodi::platform::Scheduler> queue_;
  std::optional<KVXProductType> productType_;
  std::uint64_t scanRun_ = 0;  // the latest scan's number
};
