// A Bluetooth call made before the BlueZ backend has learnt the adapter's
// state waits for it, no longer than the call's own time-out.
#include <chrono>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <vector>

#include "dizodi/platform/ble/bluez/bluez_adapter.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/ble/scan_service.h"

#include "support/manual_scheduler.h"
#include "support/private_dbus.h"

namespace {

using namespace std::chrono_literals;
namespace platform = dizodi::platform;

TEST(BluezFirstState, AServiceThatNeverAnswersFailsTheScanOnceAtItsTimeout) {
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::PrivateDbus bus;
  // Owns org.bluez and never reads a message.
  auto mute = sdbus::createSessionBusConnectionWithAddress(bus.address());
  mute->requestName("org.bluez");

  KVXDataManager cache;
  auto service = std::make_shared<KVXBLEScanService>(
      std::make_shared<KVXBleInstance>(platform::ble::makeBluezAdapter(bus.address())), cache, queue.get());
  std::vector<std::optional<KVXError>> outcomes;
  service->startScan(10, nullptr, [&](std::optional<std::vector<KVXMeshScannedDevice>>, std::optional<KVXError> e) {
    outcomes.push_back(std::move(e));
  });
  queue->runUntil([] { return false; }, 300ms);  // the backend asks and hears nothing
  queue->advance(10s - 1ms);
  EXPECT_TRUE(outcomes.empty());
  queue->advance(1ms);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[0]->description(), "CBCentralManager status: unknown. cannot to start scan");
  EXPECT_EQ(outcomes[0]->errorCode(), KVXErrorCode::bluetoothUnAvailable);
  queue->advance(1h);
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(queue->pendingTimers(), 0u);
}

}  // namespace
