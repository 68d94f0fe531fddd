// The libmosquitto client's threads against the real library queue: events
// land on the queue while messages flow and clients are made and destroyed.
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/platform/queue/internal/asio_scheduler.h"

#include "support/mosquitto_broker.h"
#include "support/test_mqtt_client.h"

namespace dizodi::platform {
namespace {

template <class F>
void onQueue(const std::shared_ptr<Scheduler>& q, F&& f) {
  std::promise<void> done;
  q->post([&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(MqttClientConcurrency, EventsLandOnTheLibraryQueueWhileClientsComeAndGo) {
  test::MosquittoBroker broker;
  auto queue = std::make_shared<AsioScheduler>();
  setLibraryQueue(queue);
  test::TestMqttClient peer(broker, "peer");
  ASSERT_TRUE(peer.connected());
  std::atomic<int> offQueue{0};

  for (int round = 0; round < 4; ++round) {
    auto acked = std::make_shared<std::promise<void>>();
    auto ackedOnce = std::make_shared<std::atomic<bool>>(false);
    auto messages = std::make_shared<std::atomic<int>>(0);
    // The first message (the client's own) shows the subscription is in
    // place; then the peer's 20 follow.
    auto subscribed = std::make_shared<std::promise<void>>();
    auto all = std::make_shared<std::promise<void>>();
    auto flowing = std::make_shared<std::promise<void>>();
    std::unique_ptr<MqttClient> client;
    onQueue(queue, [&] {
      MqttClientOptions o;
      o.clientId = "concurrency-" + std::to_string(round);
      o.host = broker.host();
      o.port = broker.port();
      o.extraCaPem = broker.caPem();
      MqttClientEvents ev;
      ev.onConnectAck = [acked, ackedOnce, &offQueue, queue] {
        if (!queue->isCurrent()) ++offQueue;
        if (!ackedOnce->exchange(true)) acked->set_value();
      };
      ev.onMessage = [messages, subscribed, all, flowing, &offQueue, queue](MqttMessage) {
        if (!queue->isCurrent()) ++offQueue;
        const int n = ++*messages;
        if (n == 1) subscribed->set_value();
        if (n == 21) all->set_value();
        if (n == 22) flowing->set_value();
      };
      client = makeMosquittoClient(o, ev);
      client->connect();
    });
    ASSERT_EQ(acked->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The broker handles the subscription before the publish that follows it
    // on the same connection.
    onQueue(queue, [&] {
      client->subscribe({"flow"}, 0);
      client->publish("flow", std::vector<std::uint8_t>{0xff}, 0, false);
    });
    ASSERT_EQ(subscribed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (int i = 0; i < 20; ++i) peer.publish("flow", {static_cast<std::uint8_t>(i)});
    ASSERT_EQ(all->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Destroyed once the next flow has reached the app, while the rest of it
    // is still on its way.
    for (int i = 0; i < 20; ++i) peer.publish("flow", {0x01});
    ASSERT_EQ(flowing->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    onQueue(queue, [&] { client.reset(); });
  }
  EXPECT_EQ(offQueue.load(), 0);
  setLibraryQueue(nullptr);
}

}  // namespace
}  // namespace dizodi::platform
