// Linked into every test program: Bluetooth starts with no backend, so a test
// that installs no adapter behaves the same on a machine with a system bus
// (and a real BlueZ) as on one without. Tests that want BlueZ make it themselves.
#include "dizodi/platform/ble/bluetooth_adapter.h"

namespace {

const bool kNoBackend = [] {
  dizodi::platform::setBluetoothBackend(nullptr);
  return true;
}();

}  // namespace
