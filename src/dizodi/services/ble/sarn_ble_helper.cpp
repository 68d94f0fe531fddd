/*
 * Scans for devices that advertise `sarnServiceUUID` and sets one of them up over a Bluetooth
 * connection. A setup goes from startConfig through connect and connectWhen to the Bluetooth
 * callbacks; once both characteristics are found, `machine_` drives the steps and is given the
 * received values. `setup_` holds the running setup's number, or 0, and delayed callbacks compare
 * it with the number they captured, so late ones do nothing. A running setup ends in finish, which
 * calls release and then reports. Scans are counted separately in `scanRun_`.
 */
#include "dizodi/services/ble/sarn_ble_helper.h"

#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/add_device_timer.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/rest/internal/url.h"
#include "dizodi/rest/rest_context.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/ble/sarn_setup_machine.h"
#include "dizodi/services/ble/scan_rules.h"

using dizodi::ble::bleLog;
using dizodi::platform::BluetoothState;
namespace pble = dizodi::platform::ble;
using namespace std::chrono_literals;

namespace {
// Connecting and finding the characteristics.
constexpr std::chrono::seconds kConnectLimit = 15s;

std::string nameOf(const pble::Peripheral& p) { return p.name().value_or("(no name)"); }
}  // namespace

namespace dizodi::ble {

// Gives the device API's host without its scheme, or none when the origin is empty or has no
// scheme. Missing host settings are treated like an empty address.
std::optional<std::string> deviceApiHostText(const KVXRouter& router) {
  const auto hosts = router.context().hostSettings();
  const auto origin = dizodi::detail::hostOrigin(hosts ? hosts->deviceAPI : std::string());
  const auto scheme = origin.find("://");
  if (origin.empty() || scheme == std::string::npos) return std::nullopt;
  // Skips the three characters of the separator: with the scheme "https" it is found at 5 and the
  // host starts at 8.
  auto host = origin.substr(scheme + 3);
  // Outside production the result is a host followed by a path, so it cannot be used where a bare
  // host name is required.
  if (!router.context().production()) host += "/staging";
  return host;
}

}  // namespace dizodi::ble

KVXSarnBleHelper::KVXSarnBleHelper(std::shared_ptr<KVXBleInstance> ble, dizodi::ble::SarnLinks links)
    : ble_(std::move(ble)),
      links_(std::move(links)),
      machine_(std::make_unique<dizodi::ble::SarnSetupMachine>(*this)) {}

KVXSarnBleHelper::~KVXSarnBleHelper() {
  timeout_.cancel();
  bleLog("deinit: KVXSarnBleHelper");
}

std::optional<KVXSarnConfigurationStep> KVXSarnBleHelper::sarnConfigStep() const { return machine_->step; }

// ---- scanning ----

void KVXSarnBleHelper::startScan(std::int64_t timeout, DevicesCompletion handler, DevicesCompletion completion) {
  devices.clear();
  const auto central = centralManager();
  // shared_from_this requires that a shared_ptr owns the helper; on one created any other way it
  // throws.
  if (central) central->setDelegate(shared_from_this());
  didDetectedDevicesHandler = std::move(handler);
  // The number tells the delayed steps below whether a newer scan has started since.
  const auto run = ++scanRun_;
  // The scan's time-out counts from here, also while the backend's first state is awaited.
  const auto limit = dizodi::platform::secondsToDuration(static_cast<double>(timeout));
  // A fixed end point, so waiting for the Bluetooth state uses up scan time: with a limit of 10 s
  // and a state known after 2 s, judgeScan is left with 8 s.
  const auto end = links_.queue->now() + limit;
  dizodi::ble::withKnownState(
      *links_.queue, central, limit,
      [self = shared_from_this(), run, end, completion = std::move(completion)](BluetoothState state) mutable {
        self->judgeScan(state, run, end, std::move(completion));
      });
}

void KVXSarnBleHelper::judgeScan(BluetoothState state, std::uint64_t run,
                                 dizodi::platform::Scheduler::Clock::time_point end, DevicesCompletion completion) {
  if (state != BluetoothState::poweredOn) {
    if (completion) completion(std::nullopt, dizodi::ble::bluetoothUnavailableError(state));
    return;
  }
  // An overtaken scan does not start the central again, but its timer below still runs so that its
  // completion is called.
  if (const auto central = centralManager(); central && run == scanRun_) {
    central->scanForPeripherals({std::string(sarnServiceUUID)});
  }
  const auto left = std::chrono::duration<double>(end - links_.queue->now()).count();
  auto timer = KVXAddDeviceTimer::make();
  timer->start(KVAddDeviceStatus::DEVICE_SCAN, left,
               // The handler keeps the timer until it fires (only the time-out holds it).
               [timer, self = shared_from_this(), run, completion = std::move(completion)](KVAddDeviceStatus) {
                 // The scan reports also when its object was replaced meanwhile.
                 // A newer scan, or a setup that is connecting, keeps the central.
                 if (run == self->scanRun_ && !self->targetPeripheral_) self->stopScan();
                 if (completion) completion(self->devices, std::nullopt);
               });
}

void KVXSarnBleHelper::stopScan() {
  // Only while it is this object's scan: another user's scan goes on.
  if (const auto central = centralManager(); central && central->isDelegate(this)) {
    central->clearDelegate(this);
    central->stopScan();
  }
}

// Only logs. Scans and setups learn the state through withKnownState instead.
void KVXSarnBleHelper::centralDidUpdateState(BluetoothState state) {
  bleLog(state == BluetoothState::poweredOn ? "Central manager is powered on." : "Central manager is not powered on.");
}

void KVXSarnBleHelper::didDiscover(const std::shared_ptr<pble::Peripheral>& peripheral,
                                   const pble::Advertisement& advertisement, std::int64_t rssi) {
  handleDiscoveredPeripheral(peripheral, advertisement, rssi);
}

void KVXSarnBleHelper::handleDiscoveredPeripheral(const std::shared_ptr<pble::Peripheral>& peripheral,
                                                  const pble::Advertisement& advertisement, std::int64_t rssi) {
  // The central is shared: while another scan has set what it looks for, a
  // light's advertisement may still reach this helper.
  if (!advertisement.lists(sarnServiceUUID)) return;
  const auto id = dizodi::ble::advertisedId(advertisement, allProductIds);
  if (!id) return;
  bleLog("found " + *id);
  // A product type set on this helper wins over the lookup in the cached product list. A device
  // whose type neither source gives is left out of the list.
  const auto type = productType ? productType : dizodi::ble::productTypeOf(*id, links_.cache->productList());
  if (!type) return;
  dizodi::ble::placeByPeripheral(devices, dizodi::ble::scannedRecord(*id, peripheral, rssi, type));
  // The handler receives the whole list each time, not just the device that was found.
  if (didDetectedDevicesHandler) didDetectedDevicesHandler(devices, std::nullopt);
}

// ---- starting, cancelling, ending ----

void KVXSarnBleHelper::startConfig(const KVXMeshScannedDevice& device, ProgressHandler didUpdateProgessing,
                                   WifiListHandler wifiScanCompletedHandler, WifiSelectionHandler& wifiSelectionHandler,
                                   WifiErrorHandler wifiConnectErrorHandler, FinishHandler finish) {
  // A setup still running ends first, with its own report.
  if (setup_) this->finish(KVXError::custom("The setup was replaced by a newer one", KVXErrorCode::unknow));
  // The number is set before the session watch, the selection closure and the connection are made,
  // since all three capture it. If setup 2 replaces setup 1, a callback holding 1 no longer
  // matches and drops out.
  const auto setup = ++setupCount_;
  setup_ = setup;
  session_.emplace(*links_.router, *links_.cache);
  // A sign-out at any step ends the setup there.
  sessionWatch_ = session_->whenEnded([weak = weak_from_this(), setup] {
    auto self = weak.lock();
    // Passes `later` so that the report is posted to the queue and the app's code does not run
    // inside the session's own notification.
    if (self && self->setup_ == setup) self->finish(dizodi::detail::SessionScope::endedError(), true);
  });
  targetDevice_ = device;
  didUpdateProgessing_ = std::move(didUpdateProgessing);
  wifiScanCompletedHandler_ = std::move(wifiScanCompletedHandler);
  wifiConnectErrorHandler_ = std::move(wifiConnectErrorHandler);
  finish_ = std::move(finish);
  // An out parameter: the app's variable is filled with the closure it calls once a network is
  // chosen. The helper is held weakly, so an app that keeps the closure does not keep the helper
  // alive.
  wifiSelectionHandler = [weak = weak_from_this(), setup, queue = links_.queue](std::string ssid,
                                                                                std::string password) {
    // The app may call from any thread, and late: on the queue, for this setup only.
    queue->post([weak, setup, ssid = std::move(ssid), password = std::move(password)]() mutable {
      auto self = weak.lock();
      if (self && self->setup_ == setup) self->selectWifi(std::move(ssid), std::move(password));
    });
  };
  // Comes last because connecting can end the setup, and finish needs the closures stored above.
  connect(device);
}

void KVXSarnBleHelper::cancelConfig() { cancelConfig(KVXError::custom("The add was cancelled", KVXErrorCode::unknow)); }

// With a setup running, the error reaches the app through finish. Without one there is nobody to
// report to, and only the Bluetooth objects and leftover state are let go.
void KVXSarnBleHelper::cancelConfig(KVXError error) {
  if (setup_) {
    finish(std::move(error));
  } else {
    release();
  }
}

// Puts the helper back to idle. It leaves `finish_`, `didUpdateProgessing_` and `addedDeviceInfo_`
// alone: finish takes the first two itself and reads the third after this call, so clearing it
// here would lose the record of a successful setup.
void KVXSarnBleHelper::release() {
  timeout_.cancel();
  // The delegate and the connection are dropped while `targetPeripheral_` is still set; after the
  // resets below there would be nothing left to disconnect.
  if (targetPeripheral_) {
    targetPeripheral_->clearDelegate(this);
    if (const auto central = centralManager()) central->cancelPeripheralConnection(targetPeripheral_);
  }
  if (const auto central = centralManager()) central->clearDelegate(this);
  // From here on, pending callbacks that compare their number with `setup_` do nothing, and
  // sessionData and sessionRouter give null.
  setup_ = 0;
  session_.reset();
  sessionWatch_.reset();
  machine_->step.reset();
  targetDevice_.reset();
  targetPeripheral_.reset();
  writeCharacteristic_.reset();
  notifyCharacteristic_.reset();
  selectedWifiInfo_.reset();
  wifiScanCompletedHandler_ = nullptr;
  wifiConnectErrorHandler_ = nullptr;
}

// Ends the running setup with an error, or with success when `error` is empty. The first call
// wins: release sets `setup_` to 0, so a second one returns at once and the app gets a single
// report.
void KVXSarnBleHelper::finish(std::optional<KVXError> error, bool later) {
  if (!setup_) return;
  // Dropping the closures or running the report may release the last outside reference to this
  // helper; this one keeps it alive until the method returns.
  const auto keep = shared_from_this();
  if (error) {
    bleLog("the setup ended: " + error->description());
  } else if (didUpdateProgessing_) {
    didUpdateProgessing_(100);
  }
  // Taken out before release and called after it, so the app may start a new setup from within its
  // report: startConfig then finds an idle helper, and nothing here overwrites the new closures.
  auto report = std::exchange(finish_, nullptr);
  didUpdateProgessing_ = nullptr;
  release();
  if (!report) return;
  // A failed setup reports no record, even if one had been received already.
  auto record = error ? std::nullopt : addedDeviceInfo_;
  if (later) {
    links_.queue->post([report = std::move(report), record = std::move(record), error = std::move(error)]() mutable {
      report(std::move(record), std::move(error));
    });
    return;
  }
  report(std::move(record), std::move(error));
}

const KVXDataManager* KVXSarnBleHelper::sessionData() const { return setup_ && session_ ? session_->cache() : nullptr; }

KVXRouter* KVXSarnBleHelper::sessionRouter() { return setup_ && session_ ? session_->router() : nullptr; }

// There is one time-out at a time: each call cancels the one before, and an empty limit leaves the
// current step without any.
void KVXSarnBleHelper::armTimeout(std::optional<std::chrono::seconds> limit) {
  timeout_.cancel();
  if (!limit) return;
  timeout_ = links_.queue->postAfter(*limit, [weak = weak_from_this(), setup = setup_] {
    auto self = weak.lock();
    if (self && self->setup_ == setup) {
      self->finish(KVXError::custom("Timeout for request status", KVXErrorCode::unknow));
    }
  });
}

// True means the message was handed to the peripheral, not that the device took it. The outcome of
// the write comes later, in didWriteValue.
bool KVXSarnBleHelper::writeMessage(const KVXSarnBaseMessage& message, std::string_view line) {
  bleLog(line);  // the request's name only: its bytes may carry credentials and keys
  // Nothing goes to the device once the setup's session has ended.
  if (!targetPeripheral_ || !writeCharacteristic_ || !sessionData()) return false;
  targetPeripheral_->writeValue(message.payload, *writeCharacteristic_, pble::WriteType::withResponse);
  return true;
}

void KVXSarnBleHelper::selectWifi(std::string ssid, std::string password) {
  // The machine may end the setup, and the app's report may then drop its last reference to this
  // helper.
  const auto keep = shared_from_this();
  // Stored before the machine is told, so the choice is in place when it moves on.
  selectedWifiInfo_.emplace(std::move(ssid), std::move(password));
  machine_->networkChosen();
}

void KVXSarnBleHelper::setDeviceInfo(std::optional<std::string> label, std::optional<std::string> groupId) {
  const auto keep = shared_from_this();
  // release clears the target device, so an answer that comes after the setup's end is ignored
  // without a report.
  if (!targetDevice_) return;
  const auto* data = sessionData();
  if (!data) return finish(dizodi::detail::SessionScope::endedError());
  // Without a label the device keeps the one it had; a group id that matches no group likewise
  // leaves its group unchanged.
  if (label) targetDevice_->deviceLabel = label;
  for (const auto& g : data->groupList()) {
    if (g->uuid == groupId) {
      targetDevice_->group = g;
      break;
    }
  }
  // The number is captured because the answer may come after this setup has ended or been
  // replaced, and must not register a device for another one.
  const auto setup = setup_;
  addDeviceToLocation(*targetDevice_,
                      [weak = weak_from_this(), setup](std::optional<KVXDevice> record, std::optional<KVXError> error) {
                        auto self = weak.lock();
                        if (self && self->setup_ == setup) self->registerDevice(std::move(record), std::move(error));
                      });
}

// ---- the connection ----

void KVXSarnBleHelper::connect(const KVXMeshScannedDevice& device) {
  // The connect step's limit runs from here, also while the backend's first state is awaited.
  armTimeout(kConnectLimit);
  // This wait and the time-out above have the same 15 s limit. If both come due, the first to end
  // the setup makes the other's number stale.
  dizodi::ble::withKnownState(*links_.queue, centralManager(), kConnectLimit,
                              [weak = weak_from_this(), setup = setup_, device](BluetoothState state) {
                                auto self = weak.lock();
                                if (self && self->setup_ == setup) self->connectWhen(state, device);
                              });
}

void KVXSarnBleHelper::connectWhen(BluetoothState state, const KVXMeshScannedDevice& device) {
  const auto central = centralManager();
  if (state != BluetoothState::poweredOn) {
    finish(dizodi::ble::bluetoothUnavailableError(state));
    return;
  }
  if (!device.peripheral) {
    finish(KVXError::custom("The device has no Bluetooth peripheral", KVXErrorCode::unknow));
    return;
  }
  targetPeripheral_ = device.peripheral;
  // Both delegates are set before connecting, so that the connection's first events already reach
  // this helper.
  targetPeripheral_->setDelegate(shared_from_this());
  central->setDelegate(shared_from_this());
  central->connect(targetPeripheral_);
}

void KVXSarnBleHelper::didConnect(const std::shared_ptr<pble::Peripheral>& peripheral) {
  // The central is shared, so a connection made for another device may be announced here too.
  if (peripheral != targetPeripheral_) return;
  bleLog("didconnect to " + nameOf(*peripheral));
  peripheral->discoverServices();
}

// Does not end the setup. The time-out armed in connect keeps running and ends it with its own
// error.
void KVXSarnBleHelper::didFailToConnect(const std::shared_ptr<pble::Peripheral>&,
                                        const std::optional<std::string>& error) {
  bleLog("Failed to connect to peripheral: " + error.value_or("Unknown error"));
}

// Only logs: the setup's state and its time-out stay as they are.
void KVXSarnBleHelper::didDisconnect(const std::shared_ptr<pble::Peripheral>& peripheral,
                                     const std::optional<std::string>&) {
  bleLog("didDisconnectPeripheral: " + nameOf(*peripheral));
}

// On an error no characteristics are requested, so the machine is not started from here and the
// connect limit goes on running.
void KVXSarnBleHelper::didDiscoverServices(pble::Peripheral& peripheral, const std::optional<std::string>& error) {
  if (error) {
    bleLog("Error discovering services: " + *error);
    return;
  }
  // Asks for the characteristics of each service found; takeSarnCharacteristics is told the
  // service and fills in the two that are needed.
  for (const auto& service : peripheral.services()) peripheral.discoverCharacteristics(service);
}

void KVXSarnBleHelper::didDiscoverCharacteristics(pble::Peripheral& peripheral, const std::string& service,
                                                  const std::optional<std::string>&) {
  dizodi::ble::takeSarnCharacteristics(peripheral, service, writeCharacteristic_, notifyCharacteristic_);
  // This callback can come several times, since each service is asked separately. The machine
  // starts when both characteristics are known, and the empty `step` makes sure that a later
  // callback does not push it forward again.
  if (setup_ && !machine_->step && writeCharacteristic_ && notifyCharacteristic_) {
    const auto keep = shared_from_this();
    machine_->goToNextStep();
  }
}

void KVXSarnBleHelper::didUpdateValue(pble::Peripheral&, const std::string&, const pble::Bytes& value) {
  // Values that arrive after the setup has ended are dropped before they reach the machine.
  if (!setup_) return;
  bleLog("Received data: " + bytesToHexString(value));
  // Handling the message may finish the setup and with it release the helper's last owner.
  const auto keep = shared_from_this();
  machine_->handleReceived(KVXSarnBaseMessage(value));
}

// A failed write is only logged and does not end the current step.
void KVXSarnBleHelper::didWriteValue(pble::Peripheral& peripheral, const std::string& characteristic,
                                     const std::optional<std::string>& error) {
  bleLog("did write value for " + nameOf(peripheral) + " with characteristic: " + characteristic +
         ", error: " + error.value_or("none"));
}
