// The first Bluetooth call of a process, as an app makes it: the adapter is
// made by the backend at that call and knows nothing yet. A scan waits for
// the backend's first state and then runs on the powered adapter.
#include <chrono>
#include <gtest/gtest.h>
#include <vector>

#include "dizodi/platform/ble/bluez/bluez_adapter.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/ble/scan_service.h"

#include "support/manual_scheduler.h"
#include "support/private_dbus.h"
#include "support/simulated_bluetooth.h"
#include "support/standin_bluez.h"

namespace {

using namespace std::chrono_literals;
namespace platform = dizodi::platform;

TEST(FirstBluetoothCall, AScanAsTheProcesssFirstCallRunsOnAPoweredAdapter) {
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::PrivateDbus bus;
  auto sim = std::make_shared<dizodi::test::SimulatedAdapter>();
  dizodi::test::StandInBluez bluez(*sim, bus.address());
  // BlueZ as on the system bus, here on the private one.
  platform::setBluetoothBackend([address = bus.address()] { return platform::ble::makeBluezAdapter(address); });
  // The adapter goes before the bus, however the test ends.
  struct Forget {
    ~Forget() { platform::setBluetoothBackend(nullptr); }
  } forget;

  KVXDataManager cache;
  auto service = std::make_shared<KVXBLEScanService>(std::make_shared<KVXBleInstance>(platform::bluetoothAdapter()),
                                                     cache, queue.get());
  int calls = 0;
  std::optional<KVXError> error;
  service->startScan(5, nullptr, [&](std::optional<std::vector<KVXMeshScannedDevice>>, std::optional<KVXError> e) {
    ++calls;
    error = std::move(e);
  });
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(queue->runUntil([&] { return bluez.discovering(); }));
  queue->advance(5s);
  ASSERT_TRUE(queue->runUntil([&] { return calls == 1; }));
  EXPECT_FALSE(error) << error->description();
  ASSERT_TRUE(queue->runUntil([&] { return !bluez.discovering(); }));
}

}  // namespace
