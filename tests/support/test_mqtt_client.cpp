/*
 * Runs a libmosquitto client on a thread of its own and lets the test's thread wait for what
 * happens there. The library's callbacks record connection results, subscription acknowledgements
 * and messages under one mutex, then wake the condition variable on which the constructor,
 * subscribe and waitFor block. Topics are remembered once their request is sent, so that a new
 * connection can ask for them again.
 */
#include "support/test_mqtt_client.h"

#include <algorithm>
#include <mosquitto.h>
#include <thread>

namespace dizodi::test {

TestMqttClient::TestMqttClient(const MosquittoBroker& broker, const std::string& clientId) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  if (!mosq_) return;
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, &TestMqttClient::onConnect);
  mosquitto_subscribe_callback_set(mosq_, &TestMqttClient::onSubscribe);
  mosquitto_message_callback_set(mosq_, &TestMqttClient::onMessage);
  const std::string ca = broker.pki().caFile().string();
  // An early return from here on leaves no thread and connected() false; the destructor still
  // frees the client.
  if (mosquitto_tls_set(mosq_, ca.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) return;
  // Must be told, since this class runs the loop itself while other threads publish and subscribe.
  mosquitto_threaded_set(mosq_, true);
  if (mosquitto_connect(mosq_, broker.host().c_str(), broker.port(), 60) != MOSQ_ERR_SUCCESS) return;
  // Our own network loop: it reconnects whenever the connection is lost.
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      // Waits at most 100 ms for traffic, so a stop is noticed soon even on a quiet connection.
      if (mosquitto_loop(mosq_, 100, 1) == MOSQ_ERR_SUCCESS) continue;
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (mosquitto_reconnect(mosq_) == MOSQ_ERR_SUCCESS) break;
      }
    }
  });
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_; });
}

TestMqttClient::~TestMqttClient() {
  if (!mosq_) return;
  stop();
  mosquitto_destroy(mosq_);
}

void TestMqttClient::stop() {
  // Set before the disconnect: otherwise the loop would take the closed connection for a lost one
  // and reconnect.
  stop_.store(true);
  if (thread_.joinable()) {
    mosquitto_disconnect(mosq_);
    thread_.join();
  }
}

bool TestMqttClient::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool TestMqttClient::subscribe(const std::vector<std::string>& topics, int qos) {
  if (!connected()) return false;
  std::vector<char*> list;
  for (const auto& t : topics) list.push_back(const_cast<char*>(t.c_str()));
  int mid = 0;
  if (mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(list.size()), list.data(), qos, 0, nullptr) !=
      MOSQ_ERR_SUCCESS) {
    return false;
  }
  // The acknowledgement may come before this lock is taken. Its id stays in subacks_, so the first
  // check of the condition finds it and nothing is missed.
  std::unique_lock lock(mutex_);
  subscriptions_.emplace_back(topics, qos);
  return cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return std::find(subacks_.begin(), subacks_.end(), mid) != subacks_.end(); });
}

bool TestMqttClient::publish(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos) {
  // True means the library accepted the message, not that the broker has received it.
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                           false) == MOSQ_ERR_SUCCESS;
}

void TestMqttClient::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<MqttMessage> TestMqttClient::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void TestMqttClient::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

std::optional<MqttMessage> TestMqttClient::waitFor(const std::function<bool(const MqttMessage&)>& match,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<MqttMessage> found;
  // Messages kept before the call count too, so clear() first to wait for a new one. `match` runs
  // with the mutex held and must not call methods here that lock it.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& m : messages_) {
      if (match(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<MqttMessage> TestMqttClient::waitForTopic(const std::string& topic, std::chrono::milliseconds timeout) {
  return waitFor([&](const MqttMessage& m) { return m.topic == topic; }, timeout);
}

void TestMqttClient::onConnect(mosquitto* mosq, void* obj, int rc) {
  auto* self = static_cast<TestMqttClient*>(obj);
  {
    std::lock_guard lock(self->mutex_);
    self->connected_ = rc == 0;
    // A clean session: subscribe again after a reconnection.
    for (const auto& [topics, qos] : self->subscriptions_) {
      std::vector<char*> list;
      for (const auto& t : topics) list.push_back(const_cast<char*>(t.c_str()));
      mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(list.size()), list.data(), qos, 0, nullptr);
    }
  }
  self->cv_.notify_all();
}

void TestMqttClient::onSubscribe(mosquitto*, void* obj, int mid, int, const int*) {
  auto* self = static_cast<TestMqttClient*>(obj);
  {
    std::lock_guard lock(self->mutex_);
    self->subacks_.push_back(mid);
  }
  self->cv_.notify_all();
}

void TestMqttClient::onMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* self = static_cast<TestMqttClient*>(obj);
  MqttMessage message;
  message.topic = m->topic ? m->topic : "";
  // An empty message may carry a null pointer; its payload stays empty. The bytes are copied
  // because the library frees its message after the callback.
  if (m->payload && m->payloadlen > 0) {
    const auto* p = static_cast<const std::uint8_t*>(m->payload);
    message.payload.assign(p, p + m->payloadlen);
  }
  message.qos = m->qos;
  message.retain = m->retain;
  Handler handler;
  {
    std::lock_guard lock(self->mutex_);
    // Copied so that it runs without the lock: a handler may then call setHandler or messages()
    // without deadlock. As the message is kept only afterwards, waitFor returns it once its
    // handler has finished.
    handler = self->handler_;
  }
  if (handler) handler(message);
  {
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::move(message));
  }
  self->cv_.notify_all();
}

}  // namespace dizodi::test
