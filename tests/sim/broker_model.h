#pragma once
// The MQTT broker as the world sees it, behind the MQTT client seam: sessions
// with their subscriptions (wildcards, clean on reconnect), retained messages,
// QoS 0 messages that may be lost and QoS 1-2 ones that may come twice, late
// or out of order, and a broker that drops every session and comes back. A
// hub (or the cloud) sits on the broker's side through `onPublish` and
// `inject`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dizodi/platform/mqtt/mqtt_client.h"

#include "sim/event_log.h"
#include "sim/mix.h"
#include "sim/sim_random.h"

namespace dizodi::sim {

class SimMqttClient;

class BrokerModel {
 public:
  BrokerModel(SimRandom& random, EventLog& log, const Mix& mix) : random_(random), log_(log), mix_(mix) {}

  // The seam's factory: every client the library makes is a session here.
  platform::MqttClientFactory factory();

  // Publishes as the broker's side (a hub, the cloud): to every session
  // subscribed to `topic`. `heard`, when given, turns true once a session
  // hands the message to the library.
  void inject(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos, bool retain,
              const std::shared_ptr<bool>& heard = nullptr);
  // Every session is dropped; the broker refuses connections until `restart`.
  void goDown();
  void restart();
  bool up() const { return up_; }
  std::size_t sessions() const { return clients_.size(); }
  // The topic filters every session of the library is subscribed to now.
  std::vector<std::string> filters() const;

  // What a client of the library published, for the hub side.
  std::function<void(const std::string& topic, const std::vector<std::uint8_t>& payload)> onPublish;
  // Every publish a client of the library makes, also one while it is not
  // connected (which reaches nobody), before the hub side hears it.
  std::function<void(const std::string& topic, const std::vector<std::uint8_t>& payload)> onSend;
  bool faults = true;

  static bool matches(const std::string& filter, const std::string& topic);

 private:
  friend class SimMqttClient;
  void attach(std::uint64_t id, SimMqttClient* c) { clients_[id] = c; }
  void detach(std::uint64_t id) { clients_.erase(id); }
  std::vector<SimMqttClient*> attached() const;
  void route(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos, bool retain);

  SimRandom& random_;
  EventLog& log_;
  const Mix& mix_;
  bool up_ = true;
  // By the order they were made (never by address: a run must replay).
  std::map<std::uint64_t, SimMqttClient*> clients_;
  std::uint64_t nextClient_ = 1;
  std::map<std::string, std::vector<std::uint8_t>> retained_;
};

}  // namespace dizodi::sim
