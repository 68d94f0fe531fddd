#pragma once
// What the Bluetooth scans share: the Bluetooth-unavailable error, the id an
// advertisement gives, the product type of an id and the placing of a record
// in a scan's list.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/device/product_catalogue.h"

namespace dizodi::ble {

using platform::BluetoothState;

// The central's state; `unsupported` without a central (no backend).
BluetoothState stateOf(const std::shared_ptr<platform::ble::Central>& central);
// Runs `judge` once with the central's state as soon as it is known: at once
// when the backend has answered (or there is no central), else when its first
// state arrives, or at `limit` (the call's own time-out, on `queue`) with the
// state then.
void withKnownState(platform::Scheduler& queue, const std::shared_ptr<platform::ble::Central>& central,
                    platform::Scheduler::Clock::duration limit, std::function<void(BluetoothState)> judge);
// "CBCentralManager status: <state>. cannot to start scan" (bluetoothUnAvailable).
KVXError bluetoothUnavailableError(BluetoothState state);
// The log line of a reported adapter state ("Bluetooth Status: Turned On", ...).
std::string bluetoothStatusLine(BluetoothState state);

// The id of an advertisement: its local name as it stands; else the hex id of
// its manufacturer data when its upper-case form is accepted, else the
// product id of the manufacturer data when accepted. Nothing otherwise.
std::optional<std::string> advertisedId(const platform::ble::Advertisement& advertisement,
                                        const std::vector<std::string>& acceptedIds);

// The product type of the first cached model whose productID equals `id`
// without regard to letter case (models without productID never match).
template <class Models>
std::optional<KVXProductType> productTypeOf(const std::string& id, const Models& productList) {
  const auto wanted = detail::asciiUppercased(id);
  for (const KVXProductModel& m : productList) {
    if (m.productID && detail::asciiUppercased(*m.productID) == wanted) return getProductTypeBy(*m.productID);
  }
  return std::nullopt;
}

// Replaces the first record of the same peripheral with `record`, in its
// place; appends it when there is none.
void placeByPeripheral(std::vector<KVXMeshScannedDevice>& devices, KVXMeshScannedDevice record);

// Every catalogue product id: the types in declaration order, each type's
// list in its own order.
std::vector<std::string> allCatalogueProductIds();

// A new record of a scan: id, peripheral, rssi and type, the rest at defaults.
KVXMeshScannedDevice scannedRecord(std::string id, std::shared_ptr<platform::ble::Peripheral> peripheral,
                                   std::int64_t rssi, std::optional<KVXProductType> type);

// Takes the Wi-Fi+BLE characteristics among those found for `service`: the
// write one, and the notify one with its notifications switched on.
void takeSarnCharacteristics(platform::ble::Peripheral& peripheral, const std::string& service,
                             std::optional<std::string>& write, std::optional<std::string>& notify);

// One line to the library log with the Bluetooth marker.
void bleLog(std::string_view text);

}  // namespace dizodi::ble
