// A Bluetooth call made before the BlueZ backend has learnt the adapter's
// state waits for it, no longer than the call's own time-out.
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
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

// Starts a 10 s scan through a BlueZ backend on `address`; each outcome lands in `outcomes`.
std::shared_ptr<KVXBLEScanService> startScan(const std::string& address, KVXDataManager& cache,
                                             dizodi::test::ScopedManualQueue& queue,
                                             std::vector<std::optional<KVXError>>& outcomes) {
  auto service = std::make_shared<KVXBLEScanService>(
      std::make_shared<KVXBleInstance>(platform::ble::makeBluezAdapter(address)), cache, queue.get());
  service->startScan(10, nullptr,
                     [&outcomes](std::optional<std::vector<KVXMeshScannedDevice>>, std::optional<KVXError> e) {
                       outcomes.push_back(std::move(e));
                     });
  return service;
}

TEST(BluezFirstState, AServiceThatNeverAnswersFailsTheScanOnceAtItsTimeout) {
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::PrivateDbus bus;
  // Owns org.bluez and never reads a message.
  auto mute = sdbus::createSessionBusConnectionWithAddress(bus.address());
  mute->requestName("org.bluez");

  KVXDataManager cache;
  std::vector<std::optional<KVXError>> outcomes;
  auto service = startScan(bus.address(), cache, queue, outcomes);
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

// A first state that rules Bluetooth out ends the waiting call as it comes,
// long before the call's limit (the manual clock never moves here).
TEST(BluezFirstState, AFirstStateOfPoweredOffOrUnsupportedFailsTheWaitingScanAtOnce) {
  struct Case {
    const char* state;
    std::function<void(dizodi::test::StandInBluez&)> prepare;
  };
  const Case cases[] = {
      {"poweredOff", [](dizodi::test::StandInBluez& bluez) { bluez.setPowered(false); }},
      {"unsupported", [](dizodi::test::StandInBluez& bluez) { bluez.removeAdapter(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    dizodi::test::ScopedManualQueue queue;
    dizodi::test::PrivateDbus bus;
    auto sim = std::make_shared<dizodi::test::SimulatedAdapter>();
    dizodi::test::StandInBluez bluez(*sim, bus.address());
    c.prepare(bluez);

    KVXDataManager cache;
    std::vector<std::optional<KVXError>> outcomes;
    auto service = startScan(bus.address(), cache, queue, outcomes);
    ASSERT_TRUE(outcomes.empty());  // the backend has not heard from BlueZ yet
    ASSERT_TRUE(queue->runUntil([&] { return !outcomes.empty(); }));
    ASSERT_TRUE(outcomes[0]);
    EXPECT_EQ(outcomes[0]->description(),
              std::string("CBCentralManager status: ") + c.state + ". cannot to start scan");
    EXPECT_EQ(outcomes[0]->errorCode(), KVXErrorCode::bluetoothUnAvailable);
    queue->advance(1h);
    EXPECT_EQ(outcomes.size(), 1u);
  }
}

}  // namespace
