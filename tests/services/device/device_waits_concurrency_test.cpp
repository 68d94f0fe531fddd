// The device service's subscriptions and waits called from several app
// threads at once on the real library queue: every wait completes exactly
// once and no subscription is left behind. Run under ThreadSanitizer by
// scripts/test.sh.
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "dizodi/platform/scheduler.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/mqtt_helper.h"
#include "dizodi/services/device/device_services.h"

#include "support/plain_rest_context.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 100;

TEST(DeviceWaitsConcurrency, CallsFromManyThreadsEachEndOnce) {
  auto cache = std::make_shared<KVXDataManager>();
  KVXDevice hub;
  hub.uuid = "hub-1";
  hub.eid = 3;
  hub.locationID = "L1";
  cache->setAllDevices({hub});
  dizodi::test::PlainRestContext rest;
  KVXRouter router(rest);
  // No MQTT configuration: nothing is sent, every wait ends by its time-out.
  auto mqtt = KVXMqttHelper::make(*cache);
  auto control = std::make_shared<KVXDeviceControlHelper>(mqtt, nullptr, *cache, [] { return true; });
  auto service = std::make_shared<KVXDeviceServices>(dizodi::ServiceContext{
      router, *cache, dizodi::HubLink{mqtt, nullptr, control}, dizodi::platform::libraryQueue()});

  std::atomic<int> scans{0}, settings{0}, states{0}, ended{0};
  std::promise<void> allEnded;
  const auto end = [&](std::atomic<int>& counter) {
    ++counter;
    if (++ended == 2 * kThreads * kRounds) allEnded.set_value();
  };
  // The threads start each round together, so their calls meet.
  std::barrier round(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto observer = std::make_shared<int>(t);
      for (int i = 0; i < kRounds; ++i) {
        round.arrive_and_wait();
        service->subscribeStateChangeOfDeviceWith("hub-1", i % 2 ? observer : nullptr, [&](auto, auto) { ++states; });
        service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, hub, 0, [&](auto, auto) { end(scans); });
        if (i % 3 == 0) service->stopScanZigbeeDevice(hub);
        service->getDeviceSettings("nope", [&](auto, auto) { end(settings); });
        service->unSubscribeDeviceStateChangeOf(i % 2 ? observer : nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(allEnded.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(scans.load(), kThreads * kRounds);
  EXPECT_EQ(settings.load(), kThreads * kRounds);
  EXPECT_EQ(states.load(), 0);

  // Everything has run on the queue: no subscription is left.
  std::promise<std::size_t> left;
  dizodi::platform::libraryQueue()->post(
      [&] { left.set_value(mqtt->allNotifyTopicDidReceiveMessage.callbackCount()); });
  EXPECT_EQ(left.get_future().get(), 0U);
  std::promise<void> released;
  dizodi::platform::libraryQueue()->post([&] {
    service.reset();
    control.reset();
    mqtt.reset();
    released.set_value();
  });
  released.get_future().wait();
}

}  // namespace
