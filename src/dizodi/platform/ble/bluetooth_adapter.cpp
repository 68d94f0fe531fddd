#include "dizodi/platform/ble/bluetooth_adapter.h"

#include <mutex>
#include <utility>

namespace dizodi::platform {

namespace {
std::mutex& adapterMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<BluetoothAdapter>& adapterSlot() {
  static auto* slot = new std::shared_ptr<BluetoothAdapter>();
  return *slot;
}
}  // namespace

std::shared_ptr<BluetoothAdapter> bluetoothAdapter() {
  std::lock_guard lock(adapterMutex());
  return adapterSlot();
}

void setBluetoothAdapter(std::shared_ptr<BluetoothAdapter> adapter) {
  std::shared_ptr<BluetoothAdapter> old;
  {
    std::lock_guard lock(adapterMutex());
    old = std::exchange(adapterSlot(), std::move(adapter));
  }
}

}  // namespace dizodi::platform
