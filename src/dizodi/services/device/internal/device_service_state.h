#pragma once
// The device service's private state: what its hub waits share (state
// subscriptions, Zigbee pairing starts, learning-mode waits) and its
// Bluetooth objects.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/library_mutex.h"
#include "dizodi/hub/hub_exchange.h"
#include "dizodi/services/ble/sarn_ble_helper.h"
#include "dizodi/services/device/device_list_store.h"
#include "dizodi/services/device/internal/ble_objects.h"

namespace dizodi::device {

// A Zigbee pairing start waiting on its hub.
struct PairingStart {
  std::uint64_t id = 0;
  std::string hub;              // the hub's uuid
  std::function<void()> abort;  // ends the start with "Pairing mode not available"
};

// What the service's waits share; library queue only.
struct Waits {
  // Observers whose all-notify entry is a state subscription.
  std::vector<std::weak_ptr<const void>> stateObservers;
  std::vector<PairingStart> pairingStarts;
  std::uint64_t nextPairingId = 0;
};

struct ServiceState {
  explicit ServiceState(ble::SarnLinks links) : bleObjects(std::make_shared<BleObjects>(std::move(links))) {}
  // Ends every learning wait: a wait keeps itself alive until it ends, and
  // no answer reaches the app once the service is gone.
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // The Bluetooth objects (library queue only); tasks hold them weakly.
  const std::shared_ptr<BleObjects> bleObjects;
  const std::shared_ptr<Waits> waits = std::make_shared<Waits>();
  // How the device list answer is stored (library queue only).
  const std::shared_ptr<DeviceListStore> deviceList = std::make_shared<DeviceListStore>();

  // Ends the learning wait of `observer` (and those of observers gone), if
  // any, and records `exchange` as its new one.
  void replaceLearningWait(const std::shared_ptr<const void>& observer, hub::HubExchange exchange);

 private:
  dizodi::detail::LibraryMutex mutex_;  // guards learningWaits_
  std::vector<std::pair<std::weak_ptr<const void>, hub::HubExchange>> learningWaits_;
};

}  // namespace dizodi::device
