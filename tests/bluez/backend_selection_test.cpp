// Which Bluetooth adapter the process gets: the backend is asked once, at the
// first call that needs an adapter, and an installed adapter wins.
#include <gtest/gtest.h>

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

  // Back to the default: BlueZ on the system bus, none where that bus does not answer.
  platform::setBluetoothBackend([] { return platform::ble::makeSystemBluezAdapter(); });
  platform::setBluetoothAdapter(nullptr);
}

TEST(BluetoothBackend, NoBusNoAdapter) {
  dizodi::test::ScopedManualQueue queue;
  EXPECT_EQ(platform::ble::makeBluezAdapter("unix:path=/nonexistent/dizodi-bus"), nullptr);
}

}  // namespace
