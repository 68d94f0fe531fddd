#pragma once
// The library's one MQTT connection to the platform's broker.
//
// KVXMqttHelper owns the MQTT client, builds and remembers the topics of the
// signed-in user and of this installation, subscribes them on every connection
// acknowledgement, hands every received message to one of four observable
// streams, lets every publish of the library pass through one gate that
// connects on demand, and announces the app on the selected home's command
// topic every 120 seconds.
//
// Threads: the helper lives on the library queue. Call it there; its streams
// are notified there, and its completions and gated actions run there.
//
// The publish gate: while the connection is starting, gated actions wait in
// order (at most kGateCapacity, each for at most kGateTimeout) and run on the
// acknowledgement; an action that waits too long, or is pushed out of a full
// queue, is dropped with a log line.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/observable.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/platform/scheduler.h"

class KVXDataManager;
namespace dizodi {
struct HostSettings;
}
class KVXLocation;
struct KVXMqttHost;

class KVXMqttHelper : public std::enable_shared_from_this<KVXMqttHelper> {
 public:
  using Stream = KVXObservable<std::optional<dizodi::platform::MqttMessage>>;
  using Action = std::function<void()>;

  static constexpr std::chrono::seconds kKeepAlive{60};
  static constexpr std::chrono::seconds kAnnouncementInterval{120};
  static constexpr std::size_t kGateCapacity = 64;
  static constexpr std::chrono::seconds kGateTimeout{5};
  static constexpr int kSubscribeQos = 2;
  static constexpr int kPublishQos = 0;

  // The helper of the process, made by the process's facade (DIZodi).
  static std::shared_ptr<KVXMqttHelper> shared();
  // Where the helper reads its message and queue limits (the host settings).
  using HostSettingsSource = std::function<std::shared_ptr<const dizodi::HostSettings>()>;

  // A new helper reading its configuration, user and selection from `cache`
  // (which must outlive it) and its limits from `hostSettings` (the defaults
  // without one); its announcement timer starts on the current library queue,
  // at once or, with `announceLater`, at startAnnouncements() (a facade being
  // made calls none of the app's code, the app's own queue included).
  static std::shared_ptr<KVXMqttHelper> make(KVXDataManager& cache, HostSettingsSource hostSettings = {},
                                             bool announceLater = false);
  // Starts the announcement timer of a helper made with `announceLater`.
  void startAnnouncements() { scheduleAnnouncement(); }

  // "KivoMQTT_iOS", the process id, "_" and the installation id (when there
  // is one); made once per process.
  static const std::string& clientId();

  ~KVXMqttHelper();

  // ---- state ----
  dizodi::platform::MqttClient* mqtt() const { return mqtt_.get(); }
  const std::optional<std::string>& appEvtTopic() const { return appEvtTopic_; }
  const std::optional<std::string>& userEvtTopic() const { return userEvtTopic_; }
  const std::optional<std::string>& appNfyTopic() const { return appNfyTopic_; }
  const std::optional<std::string>& userNfyTopic() const { return userNfyTopic_; }
  const std::optional<std::string>& userRptStateTopic() const { return userRptStateTopic_; }

  Stream evtTopicDidReceiveMessage;
  Stream nfyTopicDidReceiveMessage;
  Stream rptTopicDidReceiveMessage;
  Stream allNotifyTopicDidReceiveMessage;

  // ---- operations ----
  // Opens the connection: at once when connected; while connecting, the
  // client trying is kept and `completion` waits for its acknowledgement. It
  // runs once: without error on the acknowledgement, with an error when there
  // is no usable configuration or the first attempt fails.
  void connect(dizodi::ErrorCompletion completion = nullptr);
  // Ends the session (also one still connecting) and drops the gated actions.
  void disconnect();
  // For good, when the facade that made the helper goes: disconnects, stops
  // the announcements, drops the gated actions and fails the waiting connects.
  // From then on the helper reads nothing of the cache or the host settings:
  // a connect fails with "MQTT is not available: the library instance is
  // gone", gated actions are dropped, there is no endpoint and no topic.
  // The hub exchanges still waiting on the helper are ended by their
  // watches (below), as they are when the helper goes without shutting down.
  void shutDown();
  bool isShutDown() const { return shutDown_; }

  // A watch that runs `stop` once, for as long as the watch is held, when the
  // helper shuts down or goes. A helper already shut down gives an empty
  // watch: ask isShutDown() first.
  using Watch = std::shared_ptr<const std::function<void()>>;
  [[nodiscard]] Watch whenShutDown(std::function<void()> stop);

  // Rebuilds and subscribes the four event and notify topics (one request);
  // the report topic's subscription is left as it is.
  void subscribeEventTopics();
  // Rebuilds and subscribes the user's report topic.
  void subscribeUserReportTopic();
  // Unsubscribes the user's report topic (the text stays) and no longer
  // subscribes it again after a reconnection.
  void unsubscribeUserReportTopic();
  // Unsubscribes the stored topics; the texts stay.
  void unsubscribeTopics();

  // The publish gate (see above).
  void connectIfNeeded(Action then);
  // Publishes one message when a client exists.
  void publish(const std::string& topic, std::span<const std::uint8_t> payload, int qos, bool retained);
  // 00 01 01 and the installation id's four bytes on the location's command
  // topic for the whole home, through the gate.
  void publishOnlineAnnouncement(const KVXLocation& location);
  // The endpoint of the first MQTT host of the configuration.
  std::optional<std::string> mqttEndpoint() const;
  // The partner id of the cached partner information (empty when absent):
  // the second level of every topic.
  std::string partnerId() const;
  // The timer's step: announces the selected location, through the gate.
  void sendPing();

  // Routes one received message to the streams.
  void handleReceivedMessage(const dizodi::platform::MqttMessage& message);

  // Gated actions waiting for the connection.
  std::size_t queuedActions() const { return gate_.size(); }

 private:
  struct Gated {
    std::uint64_t id;
    Action action;
    dizodi::platform::TimerHandle expiry;
  };

  KVXMqttHelper(KVXDataManager& cache, HostSettingsSource hostSettings)
      : cache_(cache), hostSettings_(std::move(hostSettings)) {}
  std::optional<KVXMqttHost> firstHost() const;
  void scheduleAnnouncement();
  void didConnectAck();
  void didFailToConnect(const std::string& reason);
  void enqueue(Action action);
  void flushGate();
  void dropGate(const char* why);
  void finishConnects(const std::optional<KVXError>& error);
  void runShutDownWatches();

  KVXDataManager& cache_;
  const HostSettingsSource hostSettings_;
  std::unique_ptr<dizodi::platform::MqttClient> mqtt_;
  std::optional<std::string> appEvtTopic_;
  std::optional<std::string> userEvtTopic_;
  std::optional<std::string> appNfyTopic_;
  std::optional<std::string> userNfyTopic_;
  std::optional<std::string> userRptStateTopic_;
  bool reportWanted_ = false;  // the report topic was subscribed: subscribe it again after a reconnection
  bool shutDown_ = false;      // its facade is gone: nothing of the cache or host settings is read any more

  std::deque<Gated> gate_;
  std::uint64_t nextGateId_ = 0;
  std::vector<dizodi::ErrorCompletion> connectCompletions_;
  dizodi::platform::TimerHandle announcementTimer_;
  std::vector<std::weak_ptr<const std::function<void()>>> shutDownWatches_;
};
