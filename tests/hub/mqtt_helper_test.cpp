// The MQTT helper against the real broker over TLS, with a simulated hub.
#include "dizodi/hub/mqtt_helper.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "dizodi/core/utf8.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"

#include "support/hub_fixture.h"
#include "support/test_mqtt_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dizodi::test::MqttMessage;

// Only the last constructor argument, the uuid, is filled in, because the tests build topics from
// it and need nothing else from a location. A `std::nullopt` uuid gives a location without one.
std::shared_ptr<KVXLocation> location(std::optional<std::string> uuid) {
  return std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::move(uuid));
}

// The messages each stream delivered (under `new`).
struct Streams {
  // One token registers all four observations. The callbacks hold references to the vectors of
  // this very object, so a copied `Streams` would stay empty while the original kept filling, and
  // the object must outlive deliveries to its observers.
  std::shared_ptr<int> observer = std::make_shared<int>(0);
  std::vector<dizodi::platform::MqttMessage> evt, nfy, rpt, all;

  explicit Streams(KVXMqttHelper& h) {
    watch(h.evtTopicDidReceiveMessage, evt);
    watch(h.nfyTopicDidReceiveMessage, nfy);
    watch(h.rptTopicDidReceiveMessage, rpt);
    watch(h.allNotifyTopicDidReceiveMessage, all);
  }
  void watch(KVXMqttHelper::Stream& s, std::vector<dizodi::platform::MqttMessage>& into) {
    s.addObserver(observer, {KVXObservableOptions::new_},
                  [&into](const std::optional<dizodi::platform::MqttMessage>& m, auto) {
                    // The stream's value is optional, so an empty one is skipped and the vectors
                    // hold real messages only.
                    if (m) into.push_back(*m);
                  });
  }
};

class MqttHelperTest : public dizodi::test::HubFixture {
 protected:
  // The hub publishes `payload` on `t` until `stream` holds it: messages sent
  // before a subscription is in place at the broker are lost, and a copy sent
  // again may still arrive later, after other messages. The message found is
  // returned.
  std::optional<dizodi::platform::MqttMessage> deliver(const std::string& t,
                                                       std::vector<dizodi::platform::MqttMessage>& stream,
                                                       const Bytes& payload = {0x01}, int qos = 0) {
    // Matching starts behind what the stream already holds, so an equal message from an earlier
    // call cannot satisfy this one.
    const auto before = stream.size();
    // The match is kept as a copy, since `stream` can grow and move its elements while the queue
    // runs. It stays empty if the pump ends without a match.
    std::optional<dizodi::platform::MqttMessage> found;
    auto arrived = [&] {
      // The scan covers every new entry rather than just the last, because a late copy of an
      // earlier message may land behind the wanted one. Topic and payload must both match.
      for (auto i = before; i < stream.size() && !found; ++i) {
        if (stream[i].topic == t && stream[i].payload == payload) found = stream[i];
      }
      return found.has_value();
    };
    // Each round publishes once more and then runs the queue for at most 50 ms. Publishing
    // repeatedly covers the time in which the broker has not yet processed the subscription.
    pumpUntil([&] {
      if (!arrived()) hub.publish(t, payload, qos);
      return queue->runUntil(arrived, std::chrono::milliseconds(50));
    });
    return found;
  }
};

TEST_F(MqttHelperTest, ConnectsToTheConfiguredBrokerAndSubscribesTheUsersTopics) {
  EXPECT_EQ(KVXMqttHelper::clientId(), "KivoMQTT_iOS" + std::to_string(::getpid()) + "_0a0b0c0d");
  ASSERT_TRUE(connectMqtt());
  EXPECT_TRUE(log.contains("didConnectAck"));
  EXPECT_EQ(mqtt->appEvtTopic(), topic("app/U/0a0b0c0d/evt"));
  EXPECT_EQ(mqtt->userEvtTopic(), topic("usr/U/evt"));
  EXPECT_EQ(mqtt->appNfyTopic(), topic("app/U/0a0b0c0d/nfy"));
  EXPECT_EQ(mqtt->userNfyTopic(), topic("usr/U/nfy"));
  // The report topic is not part of what connecting subscribes; it has no value until
  // `subscribeUserReportTopic` is called.
  EXPECT_FALSE(mqtt->userRptStateTopic());
  mqtt->subscribeUserReportTopic();
  EXPECT_EQ(mqtt->userRptStateTopic(), topic("usr/U/rpt/state"));

  // Each topic reaches its stream and the all-stream, delivered with QoS 2.
  Streams s(*mqtt);
  struct Case {
    std::string topic;
    std::vector<dizodi::platform::MqttMessage>* stream;
  };
  const Case cases[] = {{topic("app/U/0a0b0c0d/evt"), &s.evt},
                        {topic("usr/U/evt"), &s.evt},
                        {topic("app/U/0a0b0c0d/nfy"), &s.nfy},
                        {topic("usr/U/nfy"), &s.nfy},
                        {topic("usr/U/rpt/state"), &s.rpt}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // The payloads run from {"n":0} to {"n":4}, so a late copy from one case differs from the
    // message of the next.
    const auto text = "{\"n\":" + std::to_string(n++) + "}";
    const auto m = deliver(c.topic, *c.stream, Bytes(text.begin(), text.end()), 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->qos, 2);
    EXPECT_EQ(dizodi::detail::utf8Text(m->payload), text);
    EXPECT_TRUE(std::any_of(s.all.begin(), s.all.end(), [&](const dizodi::platform::MqttMessage& a) {
      return a.topic == c.topic && a.payload == m->payload;
    }));
  }
  // Comparing totals instead of a fixed count tolerates repeated deliveries: a message sent three
  // times adds three to its own stream and three to the all-stream.
  EXPECT_EQ(s.evt.size() + s.nfy.size() + s.rpt.size(), s.all.size());

  // A message on any other topic reaches no stream.
  ASSERT_TRUE(mqtt->mqtt()->subscribe({"127.0.0/P/other"}, 0));
  bool seen = false;
  hub.publish("127.0.0/P/other", {0x01});
  hub.publish(topic("usr/U/evt"), {0x02});  // a marker that follows it
  // Absence cannot be waited for, so the marker ends the wait. Its payload 0x02 equals none of the
  // JSON texts sent before, so an older copy on the same topic is not mistaken for it.
  ASSERT_TRUE(pumpUntil([&] { return !s.evt.empty() && s.evt.back().payload == Bytes{0x02}; }));
  for (const auto& m : s.all) seen |= m.topic == "127.0.0/P/other";
  EXPECT_FALSE(seen);
  EXPECT_EQ(s.evt.size() + s.nfy.size() + s.rpt.size(), s.all.size());
}

TEST_F(MqttHelperTest, PublishesTheAnnouncementThroughTheGateWithQos0AndNoRetain) {
  ASSERT_TRUE(connectMqtt());
  mqtt->publishOnlineAnnouncement(*location("L1"));
  ASSERT_TRUE(pumpUntil([&] { return !hub.commands().empty(); }));
  auto cmd = hub.commands()[0];
  EXPECT_EQ(cmd.topic, topic("loc/L1/49152/cmd"));
  // The last four bytes are the installation id 0a0b0c0d in binary, the same id that appears as
  // text in the client id and the app topics.
  EXPECT_EQ(cmd.payload, (Bytes{0x00, 0x01, 0x01, 0x0a, 0x0b, 0x0c, 0x0d}));
  EXPECT_EQ(cmd.qos, 0);
  EXPECT_FALSE(cmd.retain);

  // A location without uuid announces with an empty level; one whose uuid
  // holds a topic separator announces nothing.
  mqtt->publishOnlineAnnouncement(*location(std::nullopt));
  mqtt->publishOnlineAnnouncement(*location("a/b"));
  // This announcement also serves as a marker: "a/b" was requested before it, so if that one had
  // been sent, it would take index 2 and the topic check below would fail.
  mqtt->publishOnlineAnnouncement(*location("c"));
  ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() == 3; }));
  EXPECT_EQ(hub.commands()[1].topic, topic("loc//49152/cmd"));
  EXPECT_EQ(hub.commands()[2].topic, topic("loc/c/49152/cmd"));
  EXPECT_TRUE(log.contains("refused a topic"));
}

TEST_F(MqttHelperTest, AnInstallationIdOfFewerThanFourBytesIsSentAsZeros) {
  // The text "0a0b" is hex for two bytes. The id is replaced as a whole, not padded: the payload
  // ends in four zeros, not in 0a 0b 00 00.
  store->setString(kClientDeviceUUIDKey, std::string("0a0b"));
  ASSERT_TRUE(connectMqtt());
  mqtt->publishOnlineAnnouncement(*location("L1"));
  ASSERT_TRUE(pumpUntil([&] { return !hub.commands().empty(); }));
  EXPECT_EQ(hub.commands()[0].payload, (Bytes{0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(MqttHelperTest, TheGateKeepsPublishesMadeWhileConnectingAndSendsThemInOrderAfterTheAck) {
  // With no client the gate starts one.
  int ran = 0;
  mqtt->connectIfNeeded([&] {
    ++ran;
    mqtt->publish(topic("loc/L1/1/cmd"), Bytes{0x01}, 0, false);
  });
  ASSERT_NE(mqtt->mqtt(), nullptr);
  auto* client = mqtt->mqtt();
  // The queue has not run since the client was started, so the acknowledgement cannot have been
  // handled yet and the state is still `connecting`.
  EXPECT_EQ(client->state(), dizodi::platform::MqttConnectionState::connecting);
  mqtt->connectIfNeeded([&] {
    ++ran;
    mqtt->publish(topic("loc/L1/2/cmd"), Bytes{0x02}, 0, false);
  });
  // Connecting again keeps the client that is trying.
  bool connected = false;
  mqtt->connect([&](std::optional<KVXError> e) { connected = !e; });
  EXPECT_EQ(mqtt->mqtt(), client);
  // The completion passed to `connect` takes no place in the gate; just the two `connectIfNeeded`
  // actions are counted.
  EXPECT_EQ(mqtt->queuedActions(), 2u);
  EXPECT_EQ(ran, 0);

  ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() == 2; }));
  EXPECT_TRUE(connected);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(hub.commands()[0].topic, topic("loc/L1/1/cmd"));
  EXPECT_EQ(hub.commands()[1].topic, topic("loc/L1/2/cmd"));

  // Connected: the completion runs at once, with the same client.
  bool again = false;
  mqtt->connect([&](std::optional<KVXError> e) { again = !e; });
  // Nothing pumps the queue between the call and this check, so the completion must have run
  // inside `connect`.
  EXPECT_TRUE(again);
  EXPECT_EQ(mqtt->mqtt(), client);
}

TEST_F(MqttHelperTest, AFullGateDropsTheOldestWaitingActionAndRunsTheRestInOrder) {
  // With the broker down no acknowledgement can arrive, so every action has to wait in the gate.
  broker.stop();
  std::vector<std::uint8_t> ran;
  // Each waiting action is told apart by its own payload; one more than fit.
  for (std::size_t i = 0; i <= KVXMqttHelper::kGateCapacity; ++i) {
    const auto mark = static_cast<std::uint8_t>(i);
    mqtt->connectIfNeeded([this, &ran, mark] {
      ran.push_back(mark);
      mqtt->publish(topic("loc/L1/9/cmd"), Bytes{mark}, 0, false);
    });
  }
  EXPECT_EQ(mqtt->queuedActions(), KVXMqttHelper::kGateCapacity);
  EXPECT_TRUE(log.contains("dropped the oldest waiting publish"));
  EXPECT_TRUE(ran.empty());

  // No new `connect` call follows: the client that has been trying finds the broker again, and its
  // acknowledgement releases the gate.
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(pumpUntil([&] { return ran.size() == KVXMqttHelper::kGateCapacity; }));
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 1; i <= KVXMqttHelper::kGateCapacity; ++i) expected.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(ran, expected);  // the first one was dropped, the rest kept their order
  EXPECT_EQ(mqtt->queuedActions(), 0u);
}

TEST_F(MqttHelperTest, TheGateDropsWhatWaitsFiveSeconds) {
  broker.stop();
  std::vector<int> ran;
  mqtt->connectIfNeeded([&] { ran.push_back(1); });
  // Each action has its own deadline. The first is queued at 0 ms and the second at 4999 ms; at
  // 5000 ms the first goes, and at 9999 ms the second has waited its full 5000 ms.
  queue->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(mqtt->queuedActions(), 1u);
  mqtt->connectIfNeeded([&] { ran.push_back(2); });
  queue->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(mqtt->queuedActions(), 1u);  // the first expired, the second has waited 1 ms
  EXPECT_TRUE(log.contains("dropped a publish that waited 5 seconds"));
  queue->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(mqtt->queuedActions(), 0u);

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(pumpUntil([&] { return log.contains("didConnectAck"); }));
  // Connected, a new action runs at once; none of the expired ones ran.
  mqtt->connectIfNeeded([&] { ran.push_back(3); });
  EXPECT_EQ(ran, std::vector<int>{3});
}

TEST_F(MqttHelperTest, ConnectsNothingWithoutAUsableConfiguration) {
  struct Case {
    const char* name;
    std::int64_t port;
    std::string user;
    const char* why;
  };
  const Case cases[] = {
      {"port 0", 0, "U", "port 0 is outside 1-65535"},
      {"port 65536", 65536, "U", "port 65536 is outside 1-65535"},
      {"no user id", broker.port(), "", "no user id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(broker.caPem(), c.port, c.user);
    // The outer optional tells whether the completion ran, the inner one whether it carried an
    // error. It is checked without pumping, so a bad configuration must be reported inside
    // `connect`, before any client exists.
    std::optional<std::optional<KVXError>> result;
    mqtt->connect([&](std::optional<KVXError> e) { result = e; });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(mqtt->mqtt(), nullptr);
    EXPECT_TRUE(log.contains(c.why));
  }
  // The last case is still configured, so there is no user id and no client, and no topic may be
  // set.
  mqtt->subscribeEventTopics();
  EXPECT_FALSE(mqtt->appEvtTopic());

  dataCache().setAppBaseInfo(std::nullopt);
  mqtt->connectIfNeeded([] { ADD_FAILURE() << "ran without configuration"; });
  EXPECT_TRUE(log.contains("Mqtt helper: mqtt endpoint is empty"));
}

TEST_F(MqttHelperTest, RefusesABrokerSignedByAnotherCa) {
  dizodi::test::TestPki other;
  // The broker keeps its certificate and its port; just the CA that the client trusts changes, so
  // the failure can come from verification alone.
  configure(other.caPem(), broker.port());
  std::optional<std::optional<KVXError>> result;
  mqtt->connect([&](std::optional<KVXError> e) { result = e; });
  ASSERT_TRUE(queue->runUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value());
  EXPECT_NE((*result)->message().find("TLS verification failed"), std::string::npos) << (*result)->message();
  EXPECT_FALSE(log.contains("didConnectAck"));
}

TEST_F(MqttHelperTest, ARefusedTopicLevelSubscribesNothing) {
  // "+" is an MQTT wildcard and may not stand in a level of a published topic. The connection
  // itself still succeeds; only the topics built from this level are refused.
  configure(broker.caPem(), broker.port(), "U", std::string("a+b"));
  ASSERT_TRUE(connectMqtt());
  EXPECT_FALSE(mqtt->appEvtTopic());
  EXPECT_TRUE(log.contains("refused a topic"));
  // Empty levels are allowed.
  configure(broker.caPem(), broker.port(), "U", std::nullopt);
  // Topics are built from the configuration at the time of this call, so the change takes effect
  // without reconnecting. The missing value leaves an empty second level, hence the double slash.
  mqtt->subscribeEventTopics();
  EXPECT_EQ(mqtt->userEvtTopic(), "127.0.0//usr/U/evt");
}

TEST_F(MqttHelperTest, ReconnectsByItselfAndSubscribesAgain) {
  ASSERT_TRUE(connectMqtt());
  mqtt->subscribeUserReportTopic();
  Streams s(*mqtt);
  ASSERT_TRUE(deliver(topic("usr/U/rpt/state"), s.rpt));

  // The first connection already logged "didConnectAck". Without clearing, the wait after the
  // restart would succeed at once on that old entry.
  log.clear();
  broker.stop(/*kill=*/true);
  ASSERT_TRUE(pumpUntil([&] { return log.contains("didDisConnectAck"); }));
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(pumpUntil([&] { return log.contains("didConnectAck"); }));
  // The observers are those registered before the outage and the test subscribes nothing again.
  // The report topic, subscribed by a separate call, has to come back as well.
  EXPECT_TRUE(deliver(topic("usr/U/evt"), s.evt));
  EXPECT_TRUE(deliver(topic("app/U/0a0b0c0d/nfy"), s.nfy));
  EXPECT_TRUE(deliver(topic("usr/U/rpt/state"), s.rpt));
}

TEST_F(MqttHelperTest, DisconnectEndsTheSessionAndDropsWhatWaits) {
  broker.stop();
  bool ran = false;
  mqtt->connectIfNeeded([&] { ran = true; });
  ASSERT_EQ(mqtt->queuedActions(), 1u);
  mqtt->disconnect();
  // The client object remains after `disconnect`, so its state can still be read.
  EXPECT_EQ(mqtt->mqtt()->state(), dizodi::platform::MqttConnectionState::disconnected);
  EXPECT_EQ(mqtt->queuedActions(), 0u);
  EXPECT_TRUE(log.contains("dropped 1 waiting publishes: the connection was closed"));
  ASSERT_TRUE(broker.start());
  // A new connection opens the gate again, which would run the action if it had merely been held
  // back instead of dropped.
  ASSERT_TRUE(connectMqtt());
  EXPECT_FALSE(ran);
}

}  // namespace
