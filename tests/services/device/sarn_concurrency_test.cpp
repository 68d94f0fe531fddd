// App threads driving the Wi-Fi+BLE operations at once against the real
// library queue: every call moves onto the queue, every completion runs once.
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"

#include "support/plain_rest_context.h"
#include "support/simulated_bluetooth.h"

namespace {

// Runs `task` on the library queue and waits for it.
void onQueue(const std::function<void()>& task) {
  // Blocks the caller until the task has run, which is why capturing by reference works. Don't
  // call it from the queue itself: the wait would hold up the very work it waits for.
  std::promise<void> done;
  dizodi::platform::libraryQueue()->post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(SarnConcurrency, AppThreadsScanStopAndCancelTogether) {
  std::shared_ptr<dizodi::test::SimulatedAdapter> bt;
  // The adapter is created and installed on the queue, before any service or app thread exists to
  // use it.
  onQueue([&] {
    bt = std::make_shared<dizodi::test::SimulatedAdapter>();
    dizodi::platform::setBluetoothAdapter(bt);
  });
  dizodi::test::PlainRestContext rest;
  KVXRouter router(rest);
  KVXDataManager cache;
  auto service = std::make_shared<KVXDeviceServices>(
      dizodi::ServiceContext{router, cache, dizodi::HubLink{}, dizodi::platform::libraryQueue()});

  constexpr int kThreads = 4, kRounds = 25;
  // Atomic because completions add to them while the test thread polls them.
  std::atomic<int> scans{0}, picks{0}, states{0};
  // The threads start each round together, so their calls meet.
  std::barrier round(kThreads);
  std::vector<std::thread> app;
  for (int t = 0; t < kThreads; ++t) {
    app.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        round.arrive_and_wait();
        // Another thread may stop or cancel this scan at any moment; its completion must still
        // run, and only once.
        service->scanAvailableSarnDevices(
            std::nullopt, 0, [&](auto, auto) { ++scans; }, nullptr);
        service->scanAvailableSarnDevice(0, [&](auto, auto) { ++picks; });
        service->stopScanSarnDevice();
        service->cancelSarnConfig();
        service->requestBluetoothPermission([&](auto) { ++states; });
      }
    });
  }
  // Joining only ends the calls. Completions may still be waiting on the queue, hence the timed
  // poll below.
  for (auto& t : app) t.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((scans < kThreads * kRounds || picks < kThreads * kRounds) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // 4 threads times 25 rounds make 100. A lost completion leaves the count lower once the 20
  // seconds pass, and a repeated one can push it higher.
  EXPECT_EQ(scans.load(), kThreads * kRounds);
  EXPECT_EQ(picks.load(), kThreads * kRounds);
  // Taken down on the queue, in order: the service goes first, while its adapter is still
  // installed.
  onQueue([&] {
    service.reset();
    dizodi::platform::setBluetoothAdapter(nullptr);
    bt.reset();
  });
}

}  // namespace
