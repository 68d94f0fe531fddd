#pragma once
// The holder of the shared Bluetooth LE central: the scans, the Wi-Fi+BLE
// setup, the certificate update and the mesh firmware update take their
// central from here (the mesh proxy connection makes its own on the adapter).
#include <memory>

#include "dizodi/platform/ble/bluetooth_adapter.h"

class KVXBleInstance {
 public:
  // Makes the central of `adapter`; without an adapter there is none.
  explicit KVXBleInstance(std::shared_ptr<dizodi::platform::BluetoothAdapter> adapter);

  // The shared central (null without a Bluetooth backend); set once.
  const std::shared_ptr<dizodi::platform::ble::Central>& centralManager() const { return central_; }
  const std::shared_ptr<dizodi::platform::BluetoothAdapter>& adapter() const { return adapter_; }

 private:
  std::shared_ptr<dizodi::platform::BluetoothAdapter> adapter_;
  std::shared_ptr<dizodi::platform::ble::Central> central_;
};
