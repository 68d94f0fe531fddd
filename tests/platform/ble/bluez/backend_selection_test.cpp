// Which Bluetooth adapter the process gets: the backend is asked once, at the
// first call that needs an adapter, and an installed adapter wins.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "dizodi/platform/ble/bluez/bluez_adapter.h"

#include "support/manual_scheduler.h"
#include "support/simulated_bluetooth.h"

namespace {

namespace platform = dizodi::platform;

TEST(BluetoothBackend, AskedOnceAtFirstUseAndReplacedByAnInstalledAdapter) {
  dizodi::test::ScopedManualQueue queue;
  auto made = std::make_shared<dizodi::test::SimulatedAdapter>();
  int asked = 0;
  platform::setBluetoothBackend([&]() -> std::shared_ptr<platform::BluetoothAdapter> {
    ++asked;
    return made;
  });
  EXPECT_EQ(asked, 0);  // nothing happens before a Bluetooth call
  EXPECT_EQ(platform::bluetoothAdapter(), made);
  EXPECT_EQ(platform::bluetoothAdapter(), made);
  EXPECT_EQ(asked, 1);

  auto installed = std::make_shared<dizodi::test::SimulatedAdapter>();
  platform::setBluetoothAdapter(installed);
  EXPECT_EQ(platform::bluetoothAdapter(), installed);
  platform::setBluetoothAdapter(nullptr);
  EXPECT_EQ(platform::bluetoothAdapter(), nullptr);  // installed "none" stays none
  EXPECT_EQ(asked, 1);

  platform::setBluetoothBackend(nullptr);
  EXPECT_EQ(platform::bluetoothAdapter(), nullptr);

  // Back to what every test process starts with: no backend.
  platform::setBluetoothBackend(nullptr);
}

TEST(BluetoothBackend, NoSystemBusNoAdapter) {
  dizodi::test::ScopedManualQueue queue;
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dizodi-bus", 1);
  EXPECT_EQ(platform::ble::makeSystemBluezAdapter(), nullptr);
  if (before) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
