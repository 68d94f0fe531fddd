/*
 * Keeps an MQTT client for the app, subscribes it to the topics of the user and of this
 * installation, sorts incoming messages by topic and announces the phone to the selected location
 * on a timer. connect() builds the client from the cached app information; the broker's
 * acknowledgement then subscribes the topics, runs the publishes waiting in gate_ and answers the
 * connect completions. Publishes that need a connection enter through connectIfNeeded(), which
 * runs them at once or puts them in gate_. shutDown() is final: once shutDown_ is set, cache_ is
 * not read again.
 */
#include "dizodi/hub/mqtt_helper.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/log.h"
#include "dizodi/frames/internal/group_address.h"
#include "dizodi/rest/api_client.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/internal/mqtt_topics.h"

namespace {

void mqttLog(const std::string& text) { dizodi::logLine("DIZodi: " + text); }

constexpr const char* kGone = "the library instance is gone";

KVXError mqttUnavailable(const std::string& why) {
  return KVXError::custom("MQTT is not available: " + why, KVXErrorCode::unknow);
}

std::string installationId() {
  auto id = clientDeviceUUID();
  if (!id) return {};
  std::string lower = *id;
  // MQTT compares topics case by case, so the same id in other letters would name another topic.
  // The lambda takes unsigned char because std::tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

// ---------------------------------------------------------------------------
// creation

std::shared_ptr<KVXMqttHelper> KVXMqttHelper::make(KVXDataManager& cache, HostSettingsSource hostSettings,
                                                   bool announceLater) {
  std::shared_ptr<KVXMqttHelper> helper(new KVXMqttHelper(cache, std::move(hostSettings)));
  // Must follow the creation of the shared_ptr: the timer takes weak_from_this(), which is empty
  // inside a constructor.
  if (!announceLater) helper->scheduleAnnouncement();
  return helper;
}

std::optional<KVXMqttHost> KVXMqttHelper::firstHost() const {
  // Tested before cache_ is touched. Callers take the empty result as "no host", which also stops
  // them after a shutdown.
  if (shutDown_) return std::nullopt;
  auto info = cache_.appBaseInfo();
  if (!info || info->kvxMqttHosts.empty()) return std::nullopt;
  return info->kvxMqttHosts.front();
}

std::string KVXMqttHelper::partnerId() const {
  if (shutDown_) return {};
  auto partner = cache_.partnerInfo();
  return partner && partner->partnerID ? *partner->partnerID : std::string();
}

KVXMqttHelper::~KVXMqttHelper() {
  announcementTimer_.cancel();
  for (auto& g : gate_) g.expiry.cancel();
  // Reaches the watches when the helper is destroyed without shutDown(); after one the list is
  // already empty.
  runShutDownWatches();
}

const std::string& KVXMqttHelper::clientId() {
  // The installation id keeps two phones whose app runs under the same
  // process id from taking over each other's session.
  // Never destroyed: the library's threads may read it until the process ends.
  static const auto& id = *new std::string([] {
    // Runs once, on the first call, so the text stays the same for the whole process. Process 412
    // without an installation id gives KivoMQTT_iOS412; with one, an underscore and the id follow.
    std::string text = "KivoMQTT_iOS" + std::to_string(::getpid());
    if (auto installation = clientDeviceUUID()) text += "_" + *installation;
    return text;
  }());
  return id;
}

void KVXMqttHelper::scheduleAnnouncement() {
  announcementTimer_ = dizodi::platform::libraryQueue()->postAfter(kAnnouncementInterval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The timer fires once, so it is armed again each time. Doing it before the ping means that a
    // shutdown during the ping cancels the new timer too.
    self->scheduleAnnouncement();
    self->sendPing();
  });
}

// ---------------------------------------------------------------------------
// connection

std::optional<std::string> KVXMqttHelper::mqttEndpoint() const {
  auto host = firstHost();
  if (!host) return std::nullopt;
  return host->endpoint;
}

void KVXMqttHelper::connect(dizodi::ErrorCompletion completion) {
  using State = dizodi::platform::MqttConnectionState;
  // A live connection is left as it is, and the completion runs before connect() returns.
  if (mqtt_ && mqtt_->state() == State::connected) {
    if (completion) completion(std::nullopt);
    return;
  }
  if (mqtt_ && mqtt_->state() == State::connecting) {
    // Keep the client that is trying; it tries again now.
    if (completion) connectCompletions_.push_back(std::move(completion));
    mqtt_->connect();
    return;
  }
  // Refers to the caller's completion, so it may be used only before that is moved into
  // connectCompletions_. These checks come before the old client is dropped, so a refusal leaves
  // it in place.
  auto fail = [&](const std::string& why) {
    mqttLog("Mqtt helper: not connecting: " + why);
    if (completion) completion(mqttUnavailable(why));
  };
  if (shutDown_) return fail(kGone);
  auto info = cache_.appBaseInfo();
  if (!info) return fail("no app information");
  if (info->kvxMqttHosts.empty()) return fail("no MQTT host");
  if (info->userID.empty()) return fail("no user id");
  const KVXMqttHost& host = info->kvxMqttHosts.front();
  // The port is narrowed to 16 bits further down, where 65537 would silently become 1.
  if (host.port < 1 || host.port > 65535) return fail("port " + std::to_string(host.port) + " is outside 1-65535");

  // A client that is not connected is replaced: end its session first.
  mqtt_.reset();

  dizodi::platform::MqttClientOptions options;
  options.clientId = clientId();
  // The endpoint is the first label of the host name here, and the first level of the topics
  // elsewhere.
  options.host = host.endpoint + "." + host.url;
  options.port = static_cast<std::uint16_t>(host.port);
  options.keepAlive = kKeepAlive;
  if (!host.mqttCERT.empty()) options.extraCaPem = host.mqttCERT;
  // Asked anew for each client, so changed limits apply from the next client on. A missing source
  // or a null result falls back to default settings.
  auto settings = hostSettings_ ? hostSettings_() : nullptr;
  if (!settings) settings = std::make_shared<const dizodi::HostSettings>();
  options.maxIncomingMessageBytes = settings->mqttMaxMessageBytes;
  options.maxQueuedPublishes = settings->mqttMaxQueuedPublishes;
  options.maxQueuedPublishBytes = settings->mqttMaxQueuedPublishBytes;

  dizodi::platform::MqttClientEvents events;
  // The helper owns the client, so its events must not own the helper in return.
  std::weak_ptr<KVXMqttHelper> weak = weak_from_this();
  events.onConnectAck = [weak] {
    if (auto self = weak.lock()) self->didConnectAck();
  };
  events.onDisconnect = [](const std::string& reason) { mqttLog("didDisConnectAck (" + reason + ")"); };
  events.onConnectFailed = [weak](const std::string& reason) {
    if (auto self = weak.lock()) self->didFailToConnect(reason);
  };
  events.onMessage = [weak](dizodi::platform::MqttMessage m) {
    if (auto self = weak.lock()) self->handleReceivedMessage(m);
  };
  // Queued before connect(), so an outcome that arrives during the call already finds it.
  if (completion) connectCompletions_.push_back(std::move(completion));
  mqtt_ = dizodi::platform::makeMqttClient(std::move(options), std::move(events));
  mqtt_->connect();
}

void KVXMqttHelper::disconnect() {
  if (!mqtt_) return;
  mqtt_->disconnect();
  // The waiting publishes and connect completions counted on an acknowledgement, so they are
  // dropped and answered now. The topic names and reportWanted_ stay, and a later acknowledgement
  // subscribes again.
  dropGate("the connection was closed");
  finishConnects(KVXError::custom("MQTT was disconnected", KVXErrorCode::unknow));
}

void KVXMqttHelper::shutDown() {
  if (shutDown_) return;
  // Set first, so that completions and watches run below already see the end: connect() refuses
  // and whenShutDown() returns null.
  shutDown_ = true;
  announcementTimer_.cancel();
  if (mqtt_) mqtt_->disconnect();
  mqtt_.reset();
  dropGate(kGone);
  finishConnects(mqttUnavailable(kGone));
  runShutDownWatches();
}

// The helper keeps only a weak pointer: the caller must hold the result for as long as it wants
// the call, and dropping it withdraws `stop`. After a shutdown the result is null and `stop` is
// not run, so the caller has to check.
KVXMqttHelper::Watch KVXMqttHelper::whenShutDown(std::function<void()> stop) {
  if (shutDown_) return nullptr;
  auto watch = std::make_shared<const std::function<void()>>(std::move(stop));
  // Clears withdrawn watches at each registration, so the list does not grow with them.
  std::erase_if(shutDownWatches_, [](const auto& weak) { return weak.expired(); });
  shutDownWatches_.push_back(watch);
  return watch;
}

void KVXMqttHelper::runShutDownWatches() {
  // The list is taken out first, so a watch runs once at most, even when shutDown() is followed by
  // the destructor. The locked pointer keeps the function alive while it runs.
  for (const auto& weak : std::exchange(shutDownWatches_, {})) {
    if (const auto stop = weak.lock()) (*stop)();
  }
}

void KVXMqttHelper::didConnectAck() {
  mqttLog("didConnectAck");
  // Topics come before the waiting publishes, so that the request to subscribe goes out ahead of a
  // publish that may bring a message back. Completions run last, when both are done.
  subscribeEventTopics();
  if (reportWanted_) subscribeUserReportTopic();
  flushGate();
  finishConnects(std::nullopt);
}

void KVXMqttHelper::didFailToConnect(const std::string& reason) {
  mqttLog("Mqtt helper: connection failed: " + reason);
  // Answers the connect completions only. Publishes in gate_ stay for a later acknowledgement or
  // until they expire.
  finishConnects(KVXError::custom("MQTT connection failed: " + reason, KVXErrorCode::unknow));
}

void KVXMqttHelper::finishConnects(const std::optional<KVXError>& error) {
  // Taken out before the loop, so a completion that calls connect() adds to a new list and not to
  // the one being walked.
  auto completions = std::exchange(connectCompletions_, {});
  for (auto& c : completions) c(error);
}

// ---------------------------------------------------------------------------
// topics

void KVXMqttHelper::unsubscribeTopics() {
  if (!mqtt_) return;
  std::vector<std::string> topics;
  for (const auto* t : {&appEvtTopic_, &userEvtTopic_, &appNfyTopic_, &userNfyTopic_, &userRptStateTopic_}) {
    if (*t) topics.push_back(**t);
  }
  // The names are not cleared: a late message is still recognised, and the next acknowledgement
  // subscribes again.
  if (!topics.empty()) mqtt_->unsubscribe(topics);
}

void KVXMqttHelper::subscribeEventTopics() {
  // Only the four topics made here: the report topic is subscribed (and
  // ended) on its own.
  if (mqtt_) {
    std::vector<std::string> previous;
    for (const auto* t : {&appEvtTopic_, &userEvtTopic_, &appNfyTopic_, &userNfyTopic_}) {
      if (*t) previous.push_back(**t);
    }
    // The names are built from the user and partner in the cache, which may have changed since, so
    // the old ones are ended before new ones replace them.
    if (!previous.empty()) mqtt_->unsubscribe(previous);
  }
  auto endpoint = mqttEndpoint();
  if (!endpoint) return;  // also once shut down
  auto info = cache_.appBaseInfo();
  if (!info || info->userID.empty()) {
    mqttLog("Mqtt helper: no user id, no topics subscribed");
    return;
  }
  const std::string partner = partnerId();
  const std::string installation = installationId();
  // The "app" topics have the installation id as a level, so they differ between a user's phones;
  // the "usr" topics do not.
  auto appEvt = dizodi::detail::joinTopic({*endpoint, partner, "app", info->userID, installation, "evt"});
  auto userEvt = dizodi::detail::joinTopic({*endpoint, partner, "usr", info->userID, "evt"});
  auto appNfy = dizodi::detail::joinTopic({*endpoint, partner, "app", info->userID, installation, "nfy"});
  auto userNfy = dizodi::detail::joinTopic({*endpoint, partner, "usr", info->userID, "nfy"});
  // All four are stored or none, so the members do not mix the names of two users.
  if (!appEvt || !userEvt || !appNfy || !userNfy) return;
  appEvtTopic_ = appEvt;
  userEvtTopic_ = userEvt;
  appNfyTopic_ = appNfy;
  userNfyTopic_ = userNfy;
  if (mqtt_) mqtt_->subscribe({*appEvtTopic_, *userEvtTopic_, *appNfyTopic_, *userNfyTopic_}, kSubscribeQos);
}

void KVXMqttHelper::subscribeUserReportTopic() {
  if (shutDown_) return;
  if (userRptStateTopic_ && mqtt_) mqtt_->unsubscribe({*userRptStateTopic_});
  auto host = firstHost();
  auto info = cache_.appBaseInfo();
  if (!host || !info) return;
  if (info->userID.empty()) {
    mqttLog("Mqtt helper: no user id, report topic not subscribed");
    return;
  }
  auto topic = dizodi::detail::joinTopic({host->endpoint, partnerId(), "usr", info->userID, "rpt", "state"});
  if (!topic) return;
  userRptStateTopic_ = topic;
  // Kept even without a client, so that didConnectAck() subscribes later. The returns above leave
  // it as it was: a call made without a host or user id is not remembered.
  reportWanted_ = true;
  if (mqtt_) mqtt_->subscribe({*userRptStateTopic_}, kSubscribeQos);
}

void KVXMqttHelper::unsubscribeUserReportTopic() {
  // Stops the next acknowledgement from subscribing again, and so matters without a client too.
  // The name stays, so a late report is still sorted correctly.
  reportWanted_ = false;
  if (userRptStateTopic_ && mqtt_) mqtt_->unsubscribe({*userRptStateTopic_});
}

void KVXMqttHelper::handleReceivedMessage(const dizodi::platform::MqttMessage& message) {
  // Compares whole topics, without wildcards; a topic not made yet matches nothing.
  auto is = [&](const std::optional<std::string>& t) { return t && *t == message.topic; };
  bool known = true;
  if (is(userEvtTopic_) || is(appEvtTopic_)) {
    evtTopicDidReceiveMessage.setValue(message);
  } else if (is(appNfyTopic_) || is(userNfyTopic_)) {
    nfyTopicDidReceiveMessage.setValue(message);
  } else if (is(userRptStateTopic_)) {
    rptTopicDidReceiveMessage.setValue(message);
  } else {
    known = false;
  }
  // Set after the specific value, and for recognised topics only; a message on another topic is
  // ignored.
  if (known) allNotifyTopicDidReceiveMessage.setValue(message);
}

// ---------------------------------------------------------------------------
// publishing

void KVXMqttHelper::connectIfNeeded(Action then) {
  // Without an endpoint the action is dropped and not queued; the caller learns of it only through
  // the log.
  if (!mqttEndpoint()) {
    mqttLog("Mqtt helper: mqtt endpoint is empty");
    return;
  }
  using State = dizodi::platform::MqttConnectionState;
  if (mqtt_ && mqtt_->state() == State::connected) {
    if (then) then();
    return;
  }
  if (!then) {
    connect();
    return;
  }
  // Queued before connect(), so an acknowledgement during that call would already find it. When
  // connecting is refused, for instance for a missing user id, the check below drops everything
  // that waits, not just this action.
  enqueue(std::move(then));
  connect();
  // Without a usable configuration no client exists: nothing will run them.
  if (!mqtt_ || mqtt_->state() == State::disconnected) dropGate("MQTT cannot connect");
}

void KVXMqttHelper::enqueue(Action action) {
  // The oldest makes room before the new one is added, so the queue stays within kGateCapacity.
  // Its timer is cancelled with it.
  if (gate_.size() >= kGateCapacity) {
    gate_.front().expiry.cancel();
    gate_.pop_front();
    mqttLog("Mqtt helper: dropped the oldest waiting publish: " + std::to_string(kGateCapacity) + " are waiting");
  }
  // The timer finds its entry by this id, as positions shift when others leave. If the entry has
  // already been run or dropped, the timer does nothing.
  const std::uint64_t id = nextGateId_++;
  auto expiry = dizodi::platform::libraryQueue()->postAfter(kGateTimeout, [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    auto it = std::find_if(self->gate_.begin(), self->gate_.end(), [id](const Gated& g) { return g.id == id; });
    if (it == self->gate_.end()) return;
    self->gate_.erase(it);
    mqttLog("Mqtt helper: dropped a publish that waited " + std::to_string(kGateTimeout.count()) +
            " seconds for the connection");
  });
  gate_.push_back(Gated{id, std::move(action), expiry});
}

void KVXMqttHelper::flushGate() {
  // Run from a separate list, oldest first: an action that queues another publish adds to the new
  // gate_ and not to the list being walked.
  auto waiting = std::exchange(gate_, {});
  for (auto& g : waiting) {
    g.expiry.cancel();
    if (g.action) g.action();
  }
}

void KVXMqttHelper::dropGate(const char* why) {
  if (gate_.empty()) return;
  mqttLog("Mqtt helper: dropped " + std::to_string(gate_.size()) + " waiting publishes: " + why);
  // The actions are discarded without being run, and nothing tells their owners; only the line
  // above records how many were lost.
  for (auto& g : gate_) g.expiry.cancel();
  gate_.clear();
}

void KVXMqttHelper::publish(const std::string& topic, std::span<const std::uint8_t> payload, int qos, bool retained) {
  // Does not wait for a connection: without a client the payload is dropped silently.
  // connectIfNeeded() is the way in for publishes that should wait.
  if (!mqtt_) return;
  if (!mqtt_->publish(topic, payload, qos, retained)) mqttLog("Mqtt helper: a publish could not be sent");
}

void KVXMqttHelper::publishOnlineAnnouncement(const KVXLocation& location) {
  auto endpoint = mqttEndpoint();
  auto installation = clientDeviceUUID();
  if (!installation || !endpoint) return;
  const std::string group = std::to_string(dizodi::detail::kWholeHomeGroupAddress);
  auto topic = dizodi::detail::joinTopic({*endpoint, partnerId(), "loc", location.uuid.value_or(""), group, "cmd"});
  if (!topic) return;
  std::vector<std::uint8_t> payload{0x00, 0x01, 0x01};
  auto id = hexStringToBytes(*installation);
  // The payload has seven bytes in either case: three fixed ones, then the first four of the
  // installation id, or zeros when it cannot be read as hex or is too short. An id that starts
  // with the bytes 1A 2B 3C 4D gives 00 01 01 1A 2B 3C 4D.
  if (id && id->size() >= 4) {
    payload.insert(payload.end(), id->begin(), id->begin() + 4);
  } else {
    payload.insert(payload.end(), 4, 0x00);
  }
  // Topic and payload are fixed now, so a publish that waits still goes to the location chosen at
  // this moment. The pointer is weak because the action may sit in gate_, which the helper owns.
  connectIfNeeded([weak = weak_from_this(), topic = std::move(*topic), payload = std::move(payload)] {
    if (auto self = weak.lock()) self->publish(topic, payload, kPublishQos, false);
  });
}

void KVXMqttHelper::sendPing() {
  if (shutDown_) return;
  auto location = cache_.selectedLocation();
  // Goes through connectIfNeeded(), so each ping also tries to bring back a lost connection.
  // Without a selected location nothing is sent and no connection is tried.
  if (location) publishOnlineAnnouncement(*location);
}
