/*
 * Runs MQTT sessions in memory against one simulated broker. A session joins the broker's map once
 * a connection attempt succeeds and leaves it on disconnect, loss or destruction. A publish goes
 * from the session through `route` to the hub side and then, by `inject`, to the attached sessions
 * whose filters match, where `deliver` posts it on the library queue with a drawn delay. Sessions
 * and broker share one random source, so the order of the draws is part of a run's outcome.
 */
#include "sim/broker_model.h"

#include <utility>

#include "dizodi/platform/scheduler.h"

namespace dizodi::sim {

using std::chrono::milliseconds;

// One session of the library with the broker model. Its timers run on the
// library queue and are cancelled when it goes, so no event follows it.
class SimMqttClient final : public platform::MqttClient {
 public:
  SimMqttClient(BrokerModel& broker, std::uint64_t id, platform::MqttClientEvents events)
      : broker_(broker), id_(id), events_(std::move(events)) {}
  ~SimMqttClient() override {
    for (auto& t : timers_) t.cancel();
    broker_.detach(id_);
  }

  void connect() override {
    if (state_ == platform::MqttConnectionState::connected) return;
    // Like the real client: told to connect while trying, it tries now.
    if (state_ == platform::MqttConnectionState::connecting) return attempt(milliseconds(0));
    state_ = platform::MqttConnectionState::connecting;
    attempt(milliseconds(broker_.random_.below(300)));
  }
  // Cancels the pending attempt and the messages still on their way alike. No onDisconnect event
  // is raised: that one is kept for `lost`.
  void disconnect() override {
    for (auto& t : timers_) t.cancel();
    timers_.clear();
    state_ = platform::MqttConnectionState::disconnected;
    subscriptions_.clear();
    broker_.detach(id_);
  }
  platform::MqttConnectionState state() const override { return state_; }

  bool subscribe(const std::vector<std::string>& topics, int) override {
    if (state_ != platform::MqttConnectionState::connected) return false;
    for (const auto& t : topics) {
      subscriptions_.insert(t);
      // Retained messages are replayed per filter, so two overlapping filters bring the same one
      // twice. They go out as QoS 1, which `deliver` may double but not lose.
      for (const auto& [topic, payload] : broker_.retained_) {
        if (BrokerModel::matches(t, topic)) deliver(topic, payload, 1, true);
      }
    }
    return true;
  }
  bool unsubscribe(const std::vector<std::string>& topics) override {
    if (state_ != platform::MqttConnectionState::connected) return false;
    for (const auto& t : topics) subscriptions_.erase(t);
    return true;
  }
  bool publish(const std::string& topic, std::span<const std::uint8_t> payload, int qos, bool retain) override {
    // Told before the state is checked, so an attempt to send while offline is seen too, though it
    // returns false.
    if (broker_.onSend) broker_.onSend(topic, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    if (state_ != platform::MqttConnectionState::connected) return false;
    broker_.route(topic, std::vector<std::uint8_t>(payload.begin(), payload.end()), qos, retain);
    return true;
  }

  const std::set<std::string>& subscriptions() const { return subscriptions_; }
  bool subscribed(const std::string& topic) const {
    for (const auto& f : subscriptions_) {
      if (BrokerModel::matches(f, topic)) return true;
    }
    return false;
  }

  // A message from the broker: late, lost (QoS 0) or twice (QoS 1-2) as the seed says.
  void deliver(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos, bool retain,
               const std::shared_ptr<bool>& heard = nullptr) {
    auto& random = broker_.random_;
    int copies = 1;
    const auto fault = broker_.faults ? broker_.mix_.fault(random, "broker") : std::string_view();
    if (fault == "loses" && qos == 0) copies = 0;
    if (fault == "twice" && qos > 0) copies = 2;
    for (int i = 0; i < copies; ++i) {
      // Each copy draws its own delay, so messages can overtake each other: one drawn 40 ms is
      // passed by the next one drawn 10 ms.
      const auto delay = milliseconds(fault == "late" ? random.below(1500) : random.below(50));
      later(delay, [this, heard, m = platform::MqttMessage{topic, payload, qos, retain}]() mutable {
        // `lost` leaves these timers running. A message due during the outage is dropped here, but
        // one due 1400 ms after the loss still arrives if the session was back at 1000 ms.
        if (state_ != platform::MqttConnectionState::connected || !events_.onMessage) return;
        if (heard) *heard = true;
        events_.onMessage(std::move(m));
      });
    }
  }

  // The broker dropped the session: the client tries again by itself.
  void lost() {
    if (state_ != platform::MqttConnectionState::connected) return;
    state_ = platform::MqttConnectionState::connecting;
    subscriptions_.clear();
    broker_.detach(id_);
    // State, filters and the broker's map are settled before the handler runs. If it calls
    // `disconnect`, the attempt posted below finds the state changed and does nothing.
    if (events_.onDisconnect) events_.onDisconnect("connection lost");
    backoff_ = milliseconds(1000);
    attempt(backoff_);
  }

 private:
  void attempt(milliseconds delay) {
    // At most one attempt is pending, so `connect` during a long wait replaces that wait instead
    // of adding a second attempt.
    attempt_.cancel();
    attempt_ = later(delay, [this] {
      if (state_ != platform::MqttConnectionState::connecting) return;
      if (!broker_.up()) {
        if (events_.onConnectFailed) events_.onConnectFailed("connection refused");
        // Doubles up to a minute: from 1000, refused attempts are followed by waits of 2000, 4000,
        // 8000, 16000, 32000 and then 60000 ms.
        backoff_ = std::min(backoff_ * 2, milliseconds(60000));
        attempt(backoff_);
        return;
      }
      state_ = platform::MqttConnectionState::connected;
      backoff_ = milliseconds(1000);
      // Attached and marked connected before the acknowledgement, so a handler can subscribe or
      // publish from inside it.
      broker_.attach(id_, this);
      if (events_.onConnectAck) events_.onConnectAck();
    });
  }
  platform::TimerHandle later(milliseconds delay, std::function<void()> task) {
    // Drops handles that have fired or been cancelled, or the list would grow with each message.
    std::erase_if(timers_, [](const platform::TimerHandle& t) { return !t.pending(); });
    timers_.push_back(platform::libraryQueue()->postAfter(delay, std::move(task)));
    return timers_.back();
  }

  BrokerModel& broker_;
  std::uint64_t id_;
  platform::MqttClientEvents events_;
  platform::MqttConnectionState state_ = platform::MqttConnectionState::disconnected;
  std::set<std::string> subscriptions_;
  std::vector<platform::TimerHandle> timers_;
  platform::TimerHandle attempt_;  // the next connection attempt
  milliseconds backoff_{1000};
};

platform::MqttClientFactory BrokerModel::factory() {
  return
      [this](platform::MqttClientOptions, platform::MqttClientEvents events) -> std::unique_ptr<platform::MqttClient> {
        return std::make_unique<SimMqttClient>(*this, nextClient_++, std::move(events));
      };
}

bool BrokerModel::matches(const std::string& filter, const std::string& topic) {
  std::size_t f = 0, t = 0;
  while (f < filter.size()) {
    const auto fEnd = std::min(filter.find('/', f), filter.size());
    const std::string level = filter.substr(f, fEnd - f);
    if (level == "#") return true;
    // `t` is one past the end once the last level is used up, and `substr` would throw there.
    // "a/+" against "a" stops here, while "a/#" matches "a" because "#" is tested first.
    if (t > topic.size()) return false;
    const auto tEnd = std::min(topic.find('/', t), topic.size());
    if (level != "+" && level != topic.substr(t, tEnd - t)) return false;
    f = fEnd + 1;
    t = tEnd + 1;
  }
  // The topic must be used up as well: "a/+" against "a/b/c" ends with t = 4 of 5 characters, so
  // it does not match.
  return t > topic.size();
}

std::vector<SimMqttClient*> BrokerModel::attached() const {
  std::vector<SimMqttClient*> out;
  for (const auto& [id, c] : clients_) out.push_back(c);
  return out;
}

std::vector<std::string> BrokerModel::filters() const {
  std::vector<std::string> out;
  for (const auto& [id, c] : clients_) out.insert(out.end(), c->subscriptions().begin(), c->subscriptions().end());
  return out;
}

void BrokerModel::route(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos, bool retain) {
  // Only a client's publish passes here. What the hub side sends through `inject` is not echoed
  // back to it.
  if (onPublish) onPublish(topic, payload);
  inject(topic, payload, qos, retain);
}

void BrokerModel::inject(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos, bool retain,
                         const std::shared_ptr<bool>& heard) {
  if (retain) retained_[topic] = payload;
  // A copy: a delivery never runs at once, but a session may go meanwhile.
  const auto now = attached();
  for (auto* c : now) {
    if (c->subscribed(topic)) c->deliver(topic, payload, qos, false, heard);
  }
}

void BrokerModel::goDown() {
  up_ = false;
  log_.add("broker: down");
  // A session's handler may end another session: look each one up again.
  std::vector<std::uint64_t> ids;
  // `lost` erases the session from `clients_`, so walking the map itself would break the iterator.
  for (const auto& [id, c] : clients_) ids.push_back(id);
  for (auto id : ids) {
    if (auto it = clients_.find(id); it != clients_.end()) it->second->lost();
  }
}

void BrokerModel::restart() {
  // No session is told: each one still trying finds the broker up at its next attempt, which may
  // be a full backoff away.
  up_ = true;
  log_.add("broker: up");
}

}  // namespace dizodi::sim
