/*
 * Builds the MQTT, local-network and control helpers around one cache, and swaps the process's
 * key-value store and MQTT client factory for the life of the test. Commands travel over the real
 * broker to the simulated hub, whose frames come back on the user's notify topic, while the test
 * moves the library on by pumping the manual queue. Most waiting goes through pumpUntil; settle
 * and settleAll build on it to drain what is under way.
 */
#include "support/hub_fixture.h"

#include <atomic>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/mqtt/mqtt_client.h"
#include "dizodi/cache/data_manager.h"

namespace dizodi::test {

HubFixture::HubFixture() {
  previousStore_ = platform::keyValueStore();
  store->setString(kClientDeviceUUIDKey, std::string(kInstallation));
  platform::setKeyValueStore(store);
  // Reconnect quickly: the tests restart the broker.
  platform::setMqttClientFactory([](platform::MqttClientOptions o, platform::MqttClientEvents e) {
    o.reconnectDelayMin = std::chrono::milliseconds(50);
    o.reconnectDelayMax = std::chrono::milliseconds(200);
    return platform::makeMosquittoClient(std::move(o), std::move(e));
  });
  mqtt = KVXMqttHelper::make(*cache_);
  local = KVXLocalNetworkHelper::make(0, std::string("127.0.0.1"));
  // Both lambdas read the fixture when called, so a test can replace signedIn later; an empty
  // function counts as signed out.
  control = std::make_shared<KVXDeviceControlHelper>(
      mqtt, local, *cache_, [this] { return signedIn && signedIn(); },
      [this] { return std::optional(restRouter.sessionMark()); });
  configure(broker.caPem(), broker.port());
  EXPECT_TRUE(hub.ready());
}

HubFixture::~HubFixture() {
  // As the facade does at its end: calls still waiting on MQTT end (their
  // completions posted to the queue, which goes unrun), and no connection or
  // network thread outlives the test. The local helper is only dropped: its
  // shut-down would call the completions of sends still waiting at once, and
  // they may reach into the test body, which is gone; its server stops with it.
  if (mqtt) mqtt->shutDown();
  if (control) control->shutDown();
  control.reset();
  mqtt.reset();
  local.reset();
  platform::setMqttClientFactory(nullptr);
  platform::setKeyValueStore(previousStore_);
}

// Without a partner id, the app info and the host entry get an empty one, while the cache's
// partner info is cleared rather than stored empty.
void HubFixture::configure(const std::string& caPem, std::int64_t port, const std::string& userId,
                           const std::optional<std::string>& partnerId) {
  KVXBaseAppInfo info;
  info.userID = userId;
  info.partnerID = partnerId.value_or("");
  KVXMqttHost host;
  host.url = "1";
  host.endpoint = kEndpoint;
  host.port = port;
  host.partnerID = info.partnerID;
  host.mqttCERT = caPem;
  info.kvxMqttHosts = {host};
  auto& cache = *cache_;
  cache.setAppBaseInfo(info);
  if (partnerId) {
    KVXPartnerBaseInfo partner;
    partner.partnerID = partnerId;
    cache.setPartnerInfo(partner);
  } else {
    cache.setPartnerInfo(std::nullopt);
  }
}

bool HubFixture::connectMqtt() {
  // The outer optional tells whether the completion ran, the inner one whether it brought an
  // error: unset means still waiting, set but empty means connected.
  std::optional<std::optional<KVXError>> result;
  mqtt->connect([&](std::optional<KVXError> e) { result = std::move(e); });
  if (!queue->runUntil([&] { return result.has_value(); })) return false;
  return !result->has_value();
}

bool HubFixture::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Short slices, because `done` may turn true on another thread without waking the queue. It is
    // tested before the deadline, so a change during the last slice still counts.
    queue->runUntil(done, std::chrono::milliseconds(10));
  }
  return true;
}

void HubFixture::hubAnswers(std::vector<KVXIotMessageCmdType> kinds) {
  hub.setScript([this, kinds = std::move(kinds)](const MqttMessage& command, const KVXIotMessage&) {
    std::vector<HubReply> replies;
    for (auto kind : kinds) replies.push_back({hub.userNotifyTopic(), hub.replyFrame(command.payload, kind)});
    return replies;
  });
}

void HubFixture::hubAnswer(const MqttMessage& command, KVXIotMessageCmdType kind) {
  EXPECT_TRUE(hub.publish(hub.userNotifyTopic(), hub.replyFrame(command.payload, kind)));
}

void HubFixture::signOut(std::optional<std::string> nextToken) {
  // The next token is set last, so earlier answers are dropped and the user's data cleared while
  // no token is held.
  restContext.setAccessToken(std::nullopt);
  restRouter.dropEarlierAnswers();
  cache_->clearUserData();
  restContext.setAccessToken(std::move(nextToken));
}

// The qualified name reaches the free function; a plain call would find this member instead.
void HubFixture::cloudSettled(const LoopbackCloud& cloud) { ASSERT_TRUE(dizodi::test::cloudSettled(*queue, cloud)); }

void HubFixture::signOutBeforeHubAnswer(const MqttMessage& command, const std::optional<std::string>& nextUser,
                                        const std::function<bool()>& ended, const LoopbackCloud& cloud) {
  signOut(nextUser);
  hubAnswer(command, KVXIotMessageCmdType::NOTIFY_SUCESSS);
  // A failed assertion leaves only this function, skipping the settling; the test body goes on.
  ASSERT_TRUE(pumpUntil(ended));
  settleAll(cloud);
}

void HubFixture::settleAll(const LoopbackCloud& cloud) {
  // Answers under way land before the clock moves, so their calls do not time out; the second
  // round carries whatever the time limits set off.
  settle();
  queue->advance(std::chrono::seconds(30));
  settle();
  cloudSettled(cloud);
}

// May return more than `n`, or fewer after a timeout, which fails the test but does not stop it.
std::vector<MqttMessage> HubFixture::commands(std::size_t n) {
  EXPECT_TRUE(pumpUntil([&] { return hub.commands().size() >= n; }));
  return hub.commands();
}

void HubFixture::settle() {
  queue->runReady();  // publishes waiting on the queue go first
  // The counter sets each marker apart from recent ones: the first call sends ee 5e 01 and the
  // next ee 5e 02, so a late echo of the first cannot end the second. The byte repeats after 256
  // calls.
  const std::vector<std::uint8_t> marker = {0xee, 0x5e, static_cast<std::uint8_t>(++settles_)};
  std::atomic<bool> heard = false;
  auto token = std::make_shared<int>(0);
  mqtt->nfyTopicDidReceiveMessage.addObserver(token, {KVXObservableOptions::new_},
                                              [&](const std::optional<platform::MqttMessage>& m, auto) {
                                                if (m && m->payload == marker) heard = true;
                                              });
  mqtt->publish(topic("dev/settle/cmd"), marker, 0, false);
  // EXPECT, not ASSERT, so that a timeout still reaches the removal below: the observer refers to
  // locals of this call.
  EXPECT_TRUE(pumpUntil([&] { return heard.load(); }));
  mqtt->nfyTopicDidReceiveMessage.removeObserver(token);
}

}  // namespace dizodi::test
