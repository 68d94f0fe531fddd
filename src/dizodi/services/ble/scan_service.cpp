#include "dizodi/services/ble/scan_service.h"

#include <utility>

#include "dizodi/platform/add_device_timer.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/mesh/unprovisioned_device.h"
#include "dizodi/records/ble/advertisement_ids.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/ble/scan_rules.h"

using dizodi::ble::bleLog;
using dizodi::platform::BluetoothState;
namespace pble = dizodi::platform::ble;

KVXBLEScanService::KVXBLEScanService(std::shared_ptr<KVXBleInstance> ble, KVXDataManager& cache,
                                     std::shared_ptr<dizodi::platform::Scheduler> queue)
    : ble_(std::move(ble)), cache_(cache), queue_(std::move(queue)) {}

void KVXBLEScanService::setProductType(std::optional<KVXProductType> type) {
  productType_ = type;
  if (type) {
    allProductIds = getListProductIdOf(*type);
  } else if (const auto* p = std::get_if<KVXBleDeviceScanType::proxy>(&scanType.value); p && p->productId) {
    allProductIds = {*p->productId};
  } else {
    allProductIds = dizodi::ble::allCatalogueProductIds();
  }
}

void KVXBLEScanService::startScan(std::int64_t timeout, DevicesHandler handler,
                                  dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) {
  devices.clear();
  didDetectedDevicesHandler = std::move(handler);
  const auto central = centralManager();
  if (central) central->setDelegate(shared_from_this());
  const auto run = ++scanRun_;
  // The scan's time-out counts from here, also while the backend's first state is awaited.
  const auto limit = dizodi::platform::secondsToDuration(static_cast<double>(timeout));
  const auto end = queue_->now() + limit;
  dizodi::ble::withKnownState(
      *queue_, central, limit,
      [self = shared_from_this(), run, end, completion = std::move(completion)](BluetoothState state) mutable {
        self->judgeScan(state, run, end, std::move(completion));
      });
}

void KVXBLEScanService::judgeScan(BluetoothState state, std::uint64_t run,
                                  dizodi::platform::Scheduler::Clock::time_point end,
                                  dizodi::Completion<std::vector<KVXMeshScannedDevice>> completion) {
  if (state != BluetoothState::poweredOn) {
    bluetoothStatusChangedHandler = nullptr;
    watchAdapterState();
    if (completion) completion(std::nullopt, dizodi::ble::bluetoothUnavailableError(state));
    return;
  }
  // A newer scan keeps the central; this one only completes its call.
  if (run == scanRun_) scanForPeripherals();
  const auto left = std::chrono::duration<double>(end - queue_->now()).count();
  auto timer = KVXAddDeviceTimer::make();
  timer->start(KVAddDeviceStatus::DEVICE_SCAN, left,
               // The handler keeps the timer until it fires (only the time-out holds it).
               [timer, self = shared_from_this(), run, completion = std::move(completion)](KVAddDeviceStatus) {
                 // The scan reports also when its object was replaced meanwhile.
                 // A newer scan keeps the central; this one only completes its call.
                 if (run == self->scanRun_) self->stopScan();
                 if (completion) completion(self->devices, std::nullopt);
               });
}

void KVXBLEScanService::scanForPeripherals() {
  if (const auto central = centralManager()) {
    central->scanForPeripherals(
        {std::string(scanType.isProxy() ? pble::kMeshProxyService : pble::kMeshProvisioningService)});
  }
}

void KVXBLEScanService::stopScan() {
  // Only while it is this object's scan: another user's scan goes on.
  if (const auto central = centralManager(); central && central->isDelegate(this)) {
    central->clearDelegate(this);
    central->stopScan();
  }
}

void KVXBLEScanService::requestBluetoothPermission(StateHandler handler) {
  bluetoothStatusChangedHandler = std::move(handler);
  watchAdapterState();
}

void KVXBLEScanService::watchAdapterState() {
  const auto& adapter = ble_->adapter();
  if (!adapter) {
    dizodi::detail::runOnQueue(*queue_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->peripheralManagerDidUpdateState(BluetoothState::unsupported);
    });
    return;
  }
  adapter->watchState([weak = weak_from_this()](BluetoothState state) {
    if (auto self = weak.lock()) self->peripheralManagerDidUpdateState(state);
  });
}

void KVXBLEScanService::peripheralManagerDidUpdateState(BluetoothState state) {
  bleLog(dizodi::ble::bluetoothStatusLine(state));
  if (bluetoothStatusChangedHandler) bluetoothStatusChangedHandler(state);
}

void KVXBLEScanService::centralDidUpdateState(BluetoothState state) {
  if (state != BluetoothState::poweredOn) bleLog("Central is not powered on");
}

void KVXBLEScanService::didDiscover(const std::shared_ptr<pble::Peripheral>& peripheral,
                                    const pble::Advertisement& advertisement, std::int64_t rssi) {
  handleDiscoveredPeripheral(peripheral, advertisement, rssi);
}

void KVXBLEScanService::handleDiscoveredPeripheral(const std::shared_ptr<pble::Peripheral>& peripheral,
                                                   const pble::Advertisement& advertisement, std::int64_t rssi) {
  // The central is shared: while another scan has set what it looks for, a
  // plug's advertisement may still reach this scan. Only a node that lists
  // the proxy service is a mesh proxy.
  if (scanType.isProxy() && !advertisement.lists(pble::kMeshProxyService)) return;
  auto id = dizodi::ble::advertisedId(advertisement, allProductIds);
  if (!id) return;
  const auto typeOf = [&](const std::string& text) {
    return productType_ ? productType_ : dizodi::ble::productTypeOf(text, cache_.productList());
  };
  if (scanType.isProxy()) {
    const auto type = typeOf(*id);
    if (!type) return;
    dizodi::ble::placeByPeripheral(devices, dizodi::ble::scannedRecord(*id, peripheral, rssi, type));
  } else if (auto unprovisioned = dizodi::platform::mesh::UnprovisionedDevice::fromAdvertisement(advertisement)) {
    const auto listed = dizodi::ble::AdvertisementCodes::unprovisionedId(*id);
    unprovisioned->name = listed;
    const auto type = typeOf(listed);
    auto record = dizodi::ble::scannedRecord(listed, peripheral, rssi, type);
    record.device = std::move(unprovisioned);
    // A device of unknown type is replaced in place too (not listed once per
    // advertisement).
    dizodi::ble::placeByPeripheral(devices, std::move(record));
  }
  if (didDetectedDevicesHandler) didDetectedDevicesHandler(devices);
}
