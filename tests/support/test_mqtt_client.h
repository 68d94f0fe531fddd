#pragma once
// A plain libmosquitto client for tests (the peer of the library's client):
// it connects to the test broker over TLS, subscribes, publishes and keeps
// every message it receives; it reconnects (and subscribes again) whenever the
// broker comes back. Thread-safe; its handler runs on its network thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dizodi/platform/mqtt/mqtt_client.h"

#include "support/mosquitto_broker.h"

struct mosquitto;
struct mosquitto_message;

namespace dizodi::test {

using platform::MqttMessage;

class TestMqttClient {
 public:
  using Handler = std::function<void(const MqttMessage&)>;

  // Connects (blocking, up to a few seconds); connected() tells the outcome.
  TestMqttClient(const MosquittoBroker& broker, const std::string& clientId);
  ~TestMqttClient();
  TestMqttClient(const TestMqttClient&) = delete;
  TestMqttClient& operator=(const TestMqttClient&) = delete;

  bool connected() const;
  // Ends the network loop: once it returns no handler runs any more. Called
  // again, or by the destructor, it does nothing.
  void stop();
  // Subscribes and waits for the broker's acknowledgement.
  bool subscribe(const std::vector<std::string>& topics, int qos = 0);
  bool publish(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos = 0);
  // The subscriptions are made again whenever the client reconnects.
  // Called for every message (on the network thread) before it is kept.
  void setHandler(Handler handler);

  std::vector<MqttMessage> messages() const;
  void clear();
  // Waits until some kept message satisfies `match`; returns the first one.
  std::optional<MqttMessage> waitFor(const std::function<bool(const MqttMessage&)>& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<MqttMessage> waitForTopic(const std::string& topic,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static void onConnect(mosquitto*, void* obj, int rc);
  static void onSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted);
  static void onMessage(mosquitto*, void* obj, const mosquitto_message* m);

  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<int> subacks_;
  std::vector<std::pair<std::vector<std::string>, int>> subscriptions_;
  std::vector<MqttMessage> messages_;
  Handler handler_;
};

}  // namespace dizodi::test
