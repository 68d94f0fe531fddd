/*
 * Holds the rules shared by Bluetooth scanning and connecting: waiting for a usable adapter state,
 * wording that state for errors and logs, picking the id of an advertising device, and keeping one
 * record for each peripheral. They keep no state of their own; lists and characteristic names
 * belong to the caller and are changed in place.
 */
#include "dizodi/services/ble/scan_rules.h"

#include <algorithm>
#include <utility>

#include "dizodi/platform/log.h"
#include "dizodi/records/ble/advertisement_ids.h"
#include "dizodi/messages/sarn_base_message.h"

namespace dizodi::ble {

BluetoothState stateOf(const std::shared_ptr<platform::ble::Central>& central) {
  return central ? central->state() : BluetoothState::unsupported;
}

// Calls `judge` at once when the state is already known or there is no central, otherwise later,
// so callers must be ready for both.
void withKnownState(platform::Scheduler& queue, const std::shared_ptr<platform::ble::Central>& central,
                    platform::Scheduler::Clock::duration limit, std::function<void(BluetoothState)> judge) {
  if (!central || central->state() != BluetoothState::unknown) return judge(stateOf(central));
  // Whichever comes first, the first state or the limit, judges; the other finds nothing.
  auto pending = std::make_shared<std::function<void(BluetoothState)>>(std::move(judge));
  // Created empty first, so that `once` can hold the handle before the timer exists.
  auto limitTimer = std::make_shared<platform::TimerHandle>();
  auto once = [pending, limitTimer](BluetoothState state) {
    // Taking the function out before running it leaves null behind, which is how the later of the
    // two callers knows to do nothing.
    auto run = std::exchange(*pending, nullptr);
    if (!run) return;
    limitTimer->cancel();
    run(state);
  };
  *limitTimer = queue.postAfter(limit, [once, weak = std::weak_ptr(central)] { once(stateOf(weak.lock())); });
  central->whenStateKnown(once);
}

KVXError bluetoothUnavailableError(BluetoothState state) {
  return KVXError::custom("CBCentralManager status: " + std::string(caseName(state)) + ". cannot to start scan",
                          KVXErrorCode::bluetoothUnAvailable);
}

std::string bluetoothStatusLine(BluetoothState state) {
  switch (state) {
    case BluetoothState::resetting:
      return "Bluetooth Status: Resetting";
    case BluetoothState::unsupported:
      return "Bluetooth Status: Not Supported";
    case BluetoothState::unauthorized:
      return "Bluetooth Status: Not Authorized";
    case BluetoothState::poweredOff:
      return "Bluetooth Status: Turned Off";
    case BluetoothState::poweredOn:
      return "Bluetooth Status: Turned On";
    default:
      return "Bluetooth Status: Unknown";
  }
}

// A local name wins and is returned without checking acceptedIds. Otherwise the hex id is tried
// before the product id, and each must be in the list. Ids are uppercased for the comparison only,
// so acceptedIds must hold uppercase text and the result keeps its own case.
std::optional<std::string> advertisedId(const platform::ble::Advertisement& advertisement,
                                        const std::vector<std::string>& acceptedIds) {
  if (advertisement.localName) return advertisement.localName;
  const auto data = advertisement.manufacturerData.value_or(platform::ble::Bytes{});
  auto accepted = [&](const std::optional<std::string>& id) {
    return id && std::find(acceptedIds.begin(), acceptedIds.end(), detail::asciiUppercased(*id)) != acceptedIds.end();
  };
  if (auto hex = hexIdFromManufacturerData(data); accepted(hex)) return hex;
  if (auto product = productIdFromManufacturerData(data); accepted(product)) return product;
  return std::nullopt;
}

// A match is replaced where it stands, so the order of the list does not change. A record without
// a peripheral matches nothing and is appended each time.
void placeByPeripheral(std::vector<KVXMeshScannedDevice>& devices, KVXMeshScannedDevice record) {
  auto it = std::find_if(devices.begin(), devices.end(), [&](const KVXMeshScannedDevice& d) {
    return d.peripheral && d.peripheral == record.peripheral;
  });
  if (it != devices.end()) {
    *it = std::move(record);
  } else {
    devices.push_back(std::move(record));
  }
}

std::vector<std::string> allCatalogueProductIds() {
  std::vector<std::string> ids;
  for (const auto& c : allCases<KVXProductType>()) {
    auto list = getListProductIdOf(c.value);
    ids.insert(ids.end(), list.begin(), list.end());
  }
  return ids;
}

KVXMeshScannedDevice scannedRecord(std::string id, std::shared_ptr<platform::ble::Peripheral> peripheral,
                                   std::int64_t rssi, std::optional<KVXProductType> type) {
  KVXMeshScannedDevice d;
  d.id = std::move(id);
  d.peripheral = std::move(peripheral);
  d.rssi = rssi;
  d.productType = type;
  return d;
}

// `write` and `notify` keep their old values when the service or characteristic is not found.
// UUIDs are compared in normalized form, but stored as the peripheral spells them.
void takeSarnCharacteristics(platform::ble::Peripheral& peripheral, const std::string& service,
                             std::optional<std::string>& write, std::optional<std::string>& notify) {
  const auto list = peripheral.characteristics(service);
  if (!list) return;
  const auto writeUuid = platform::ble::normalizedUuid(sarnWriteCharacteristicUUID);
  const auto notifyUuid = platform::ble::normalizedUuid(sarnNotifyCharacteristicUUID);
  for (const auto& c : *list) {
    if (platform::ble::normalizedUuid(c) == writeUuid) {
      write = c;
      bleLog("-------- set writeCharacteristic");
    } else if (platform::ble::normalizedUuid(c) == notifyUuid) {
      peripheral.setNotifyValue(true, c);
      notify = c;
      bleLog("-------- set notifyCharacteristic");
    }
  }
}

void bleLog(std::string_view text) { logLine("DIZodi: Bluetooth: " + std::string(text)); }

}  // namespace dizodi::ble
