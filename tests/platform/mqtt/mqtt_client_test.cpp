// The libmosquitto client against the real broker over TLS.
#include "dizodi/platform/mqtt/mqtt_client.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/mosquitto_broker.h"
#include "support/scripted_broker.h"
#include "support/test_mqtt_client.h"

namespace dizodi::platform {
namespace {

using test::MosquittoBroker;
using test::ScopedManualQueue;
using test::TestMqttClient;
using namespace std::chrono_literals;

struct Recorder {
  int acks = 0;
  std::vector<std::string> disconnects;
  std::vector<std::string> failures;
  std::vector<MqttMessage> messages;

  MqttClientEvents events() {
    MqttClientEvents e;
    e.onConnectAck = [this] { ++acks; };
    e.onDisconnect = [this](std::string r) { disconnects.push_back(std::move(r)); };
    e.onConnectFailed = [this](std::string r) { failures.push_back(std::move(r)); };
    e.onMessage = [this](MqttMessage m) { messages.push_back(std::move(m)); };
    return e;
  }
};

// The real broker or the scripted one.
template <class Broker>
MqttClientOptions optionsFor(const Broker& broker, std::optional<std::string> ca) {
  MqttClientOptions o;
  o.clientId = "dizodi-test-client";
  o.host = broker.host();
  o.port = broker.port();
  o.extraCaPem = std::move(ca);
  o.reconnectDelayMin = 50ms;
  o.reconnectDelayMax = 200ms;
  return o;
}

class MqttClientTest : public ::testing::Test {
 protected:
  ScopedManualQueue queue;
  MosquittoBroker broker;
  Recorder rec;
};

TEST_F(MqttClientTest, ConnectsSubscribesManyTopicsInOneRequestAndExchangesMessages) {
  auto client = makeMosquittoClient(optionsFor(broker, broker.caPem()), rec.events());
  EXPECT_EQ(client->state(), MqttConnectionState::disconnected);
  client->connect();
  EXPECT_EQ(client->state(), MqttConnectionState::connecting);
  ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 1; }));
  EXPECT_EQ(client->state(), MqttConnectionState::connected);
  EXPECT_TRUE(rec.failures.empty());

  EXPECT_TRUE(client->subscribe({"a/one", "a/two"}, 2));
  TestMqttClient peer(broker, "peer");
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.subscribe({"b/#"}));

  // The subscription is in place once the broker routes a message on it.
  ASSERT_TRUE(queue->runUntil([&] {
    peer.publish("a/two", {0x01, 0x02});
    queue->runUntil([&] { return !rec.messages.empty(); }, 50ms);
    return !rec.messages.empty();
  }));
  EXPECT_EQ(rec.messages[0].topic, "a/two");
  EXPECT_EQ(rec.messages[0].payload, (std::vector<std::uint8_t>{0x01, 0x02}));
  peer.publish("a/one", {});
  peer.publish("a/other", {0x09});
  ASSERT_TRUE(queue->runUntil([&] {
    for (auto& m : rec.messages)
      if (m.topic == "a/one") return true;
    return false;
  }));

  const std::vector<std::uint8_t> frame{0x00, 0x01, 0x01, 0x0a, 0x0b, 0x0c, 0x0d};
  EXPECT_TRUE(client->publish("b/cmd", frame, 0, false));
  auto got = peer.waitForTopic("b/cmd");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, frame);
  for (auto& m : rec.messages) EXPECT_NE(m.topic, "a/other");

  EXPECT_TRUE(client->unsubscribe({"a/one", "a/two"}));
  client->disconnect();
  EXPECT_EQ(client->state(), MqttConnectionState::disconnected);
  EXPECT_FALSE(client->publish("b/cmd", frame, 0, false));
}

TEST_F(MqttClientTest, RefusesABrokerWhoseCertificateItCannotVerify) {
  test::TestPki otherCa;
  struct Case {
    const char* name;
    std::optional<std::string> ca;
  };
  const Case cases[] = {{"no extra CA", std::nullopt}, {"another CA", otherCa.caPem()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto client = makeMosquittoClient(optionsFor(broker, c.ca), r.events());
    client->connect();
    ASSERT_TRUE(queue->runUntil([&] { return !r.failures.empty(); }));
    EXPECT_NE(r.failures[0].find("TLS verification failed"), std::string::npos) << r.failures[0];
    EXPECT_EQ(r.acks, 0);
    EXPECT_EQ(client->state(), MqttConnectionState::connecting);
  }
}

TEST(MqttClientHostTest, RefusesACertificateForAnotherHost) {
  ScopedManualQueue queue;
  MosquittoBroker broker("DNS:broker.example");
  Recorder rec;
  auto client = makeMosquittoClient(optionsFor(broker, broker.caPem()), rec.events());
  client->connect();
  ASSERT_TRUE(queue->runUntil([&] { return !rec.failures.empty(); }));
  EXPECT_NE(rec.failures[0].find("TLS verification failed"), std::string::npos) << rec.failures[0];
  EXPECT_EQ(rec.acks, 0);
}

TEST_F(MqttClientTest, ReconnectsByItselfAfterTheBrokerComesBack) {
  auto client = makeMosquittoClient(optionsFor(broker, broker.caPem()), rec.events());
  client->connect();
  ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 1; }));

  broker.stop(/*kill=*/true);
  ASSERT_TRUE(queue->runUntil([&] { return rec.disconnects.size() == 1; }));
  EXPECT_EQ(client->state(), MqttConnectionState::connecting);
  // Attempts fail while the broker is away.
  ASSERT_TRUE(queue->runUntil([&] { return !rec.failures.empty(); }));

  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 2; }));
  EXPECT_EQ(client->state(), MqttConnectionState::connected);
  // The session lost was MQTT 5, and so is the one after it.
  EXPECT_EQ(broker.protocolLevels("dizodi-test-client"), (std::vector<int>{5, 5}));
  EXPECT_TRUE(client->subscribe({"again"}, 2));
  TestMqttClient peer(broker, "peer");
  ASSERT_TRUE(queue->runUntil([&] {
    peer.publish("again", {0x07});
    queue->runUntil([&] { return !rec.messages.empty(); }, 50ms);
    return !rec.messages.empty();
  }));
}

TEST_F(MqttClientTest, StartsWhileTheBrokerIsDownAndStopsPromptlyWhileRetrying) {
  broker.stop();
  auto client = makeMosquittoClient(optionsFor(broker, broker.caPem()), rec.events());
  client->connect();
  ASSERT_TRUE(queue->runUntil([&] { return !rec.failures.empty(); }));
  ASSERT_TRUE(broker.start());
  client->connect();  // retries at once instead of waiting
  ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 1; }));

  broker.stop();
  ASSERT_TRUE(queue->runUntil([&] { return rec.disconnects.size() == 1; }));
  // Retrying does not hold the destructor up (the bound is generous: a
  // loaded machine is slow, a destructor waiting on the retry loop is stuck).
  auto before = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // Nothing reaches the recorder once the client is gone: its thread has
  // ended, so what it posted is on the queue already.
  auto acks = rec.acks;
  auto failures = rec.failures.size();
  queue->runReady();
  EXPECT_EQ(rec.acks, acks);
  EXPECT_EQ(rec.failures.size(), failures);
}

TEST_F(MqttClientTest, MessagesPastTheSizeLimitAreDroppedAndTheNextOneArrives) {
  EXPECT_EQ(MqttClientOptions{}.maxIncomingMessageBytes, 262144u);
  test::LogCapture log;
  auto client = makeMosquittoClient(optionsFor(broker, broker.caPem()), rec.events());
  client->connect();
  ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 1; }));
  ASSERT_TRUE(client->subscribe({"big/#"}, 0));
  TestMqttClient peer(broker, "peer");
  ASSERT_TRUE(queue->runUntil([&] {
    peer.publish("big/ready", {0x01});
    queue->runUntil([&] { return !rec.messages.empty(); }, 50ms);
    return !rec.messages.empty();
  }));
  // Late "ready" messages may still come; only those on the test's own topic count.
  const auto onTestTopic = [&] {
    std::vector<const MqttMessage*> seen;
    for (const auto& m : rec.messages)
      if (m.topic == "big/a/b") seen.push_back(&m);
    return seen;
  };

  // 1 MB is past the maximum packet size announced: the broker keeps it back.
  // One byte over the limit fits the announcement: the client drops it.
  ASSERT_TRUE(peer.publish("big/a/b", std::vector<std::uint8_t>(1048576, 0x55)));
  ASSERT_TRUE(peer.publish("big/a/b", std::vector<std::uint8_t>(262145, 0x55)));
  ASSERT_TRUE(peer.publish("big/a/b", std::vector<std::uint8_t>(262144, 0x66)));
  ASSERT_TRUE(peer.publish("big/a/b", {0x02}));
  // The last message is the marker: once it is in, everything before it was handled.
  ASSERT_TRUE(queue->runUntil([&] {
    const auto seen = onTestTopic();
    return !seen.empty() && seen.back()->payload == std::vector<std::uint8_t>{0x02};
  }));
  const auto seen = onTestTopic();
  ASSERT_EQ(seen.size(), 2u) << "the two messages past the limit are dropped";
  EXPECT_EQ(seen[0]->payload.size(), 262144u) << "a message at the limit arrives";
  EXPECT_EQ(seen[1]->payload, std::vector<std::uint8_t>{0x02});
  EXPECT_TRUE(
      log.contains("DIZodi: MQTT: dropped a message of 262145 bytes on a topic of 3 levels (the limit is "
                   "262144 bytes)"));
  EXPECT_FALSE(log.contains("big/a/b")) << "the topic is not logged";
}

// Stalled, drained and stalled again: each stall says once that the queue is
// full, and each drain counts the publishes refused since the stall before it.
TEST_F(MqttClientTest, AStalledBrokerFillsTheBoundedPublishQueueThenPublishesAreRefused) {
  struct Case {
    const char* name;
    std::size_t maxCount;
    std::size_t maxBytes;
  };
  const Case cases[] = {{"bytes", 1000, 262144}, {"count", 8, SIZE_MAX}};
  const std::string full = "DIZodi: MQTT: the publish queue is full";
  const std::string drained = "DIZodi: MQTT: the publish queue drained; ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    const auto saying = [&](const std::string& start) {
      std::vector<std::string> out;
      for (const auto& line : log.lines())
        if (line.starts_with(start)) out.push_back(line);
      return out;
    };
    Recorder r;
    auto options = optionsFor(broker, broker.caPem());
    options.maxQueuedPublishes = c.maxCount;
    options.maxQueuedPublishBytes = c.maxBytes;
    auto client = makeMosquittoClient(options, r.events());
    client->connect();
    ASSERT_TRUE(queue->runUntil([&] { return r.acks == 1; }));

    std::vector<std::string> drains;
    for (std::size_t stall = 1; stall <= 2; ++stall) {
      SCOPED_TRACE("stall " + std::to_string(stall));
      broker.pause();
      // The socket buffers take some megabytes; then the queue fills and stops.
      const std::vector<std::uint8_t> payload(32768, 0x11);
      int accepted = 0;
      while (accepted < 4000 && client->publish("stall/t", payload, 0, false)) ++accepted;
      EXPECT_LT(accepted, 4000) << "publishes are refused once the queue is full";
      EXPECT_EQ(saying(full).size(), stall) << "each stall says so once";
      // The kernel may still take a little while the broker is stopped, so a
      // further publish can find room again: the refusals are counted, not fixed.
      int refused = 1;
      for (int i = 0; i < 3; ++i) {
        if (!client->publish("stall/t", payload, 0, false)) ++refused;
      }

      // Once the broker reads again the queue drains and publishing goes on.
      broker.resume();
      ASSERT_TRUE(queue->runUntil([&] { return saying(drained).size() == stall; }));
      drains.push_back(drained + std::to_string(refused) + " publishes were refused");
      EXPECT_EQ(saying(drained), drains) << "each drain counts the refusals of its own stall";
      EXPECT_TRUE(client->publish("stall/t", payload, 0, false));
    }
    client.reset();
  }
}

// A broker that predates MQTT 5 either refuses the version or closes the
// connection on the CONNECT; either way the next attempt speaks 3.1.1.
TEST(MqttClientProtocolTest, FallsBackToMqtt311OnARefusalOrAClose) {
  using Answer = test::ScriptedBroker::Answer;
  for (const Answer onMqtt5 : {Answer::refuseProtocol, Answer::close}) {
    SCOPED_TRACE(onMqtt5 == Answer::close ? "close" : "refusal");
    ScopedManualQueue queue;
    Recorder rec;
    test::ScriptedBroker broker([onMqtt5](int level) { return level == 5 ? onMqtt5 : Answer::accept; });
    auto client = makeMosquittoClient(optionsFor(broker, broker.caPem()), rec.events());
    client->connect();
    ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 1; })) << ::testing::PrintToString(broker.connects());
    EXPECT_EQ(broker.connects(), (std::vector<int>{5, 4}));
    EXPECT_EQ(client->state(), MqttConnectionState::connected);
    client.reset();
  }
}

// A fall-back to 3.1.1 lasts one attempt: after a cut once past the TLS
// handshake, or a lost MQTT 5 session, the client speaks MQTT 5 again (and
// tells the broker its maximum packet size again).
TEST(MqttClientProtocolTest, SpeaksMqtt5AgainOnTheAttemptAfterAFallBack) {
  using Answer = test::ScriptedBroker::Answer;
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // to the first connections, in order; every later one is accepted
    int sessions;                 // acknowledged sessions, each but the last then dropped by the broker
    std::vector<int> levels;
  };
  const Case cases[] = {
      {"a cut after the handshake, once", {Answer::close}, 2, {5, 4, 5}},
      {"an acknowledged MQTT 5 session lost", {}, 2, {5, 5}},
      {"a lost MQTT 5 session, then a cut", {Answer::accept, Answer::close}, 3, {5, 5, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedManualQueue queue;
    Recorder rec;
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    test::ScriptedBroker broker([answers = c.answers, next](int) {
      const std::size_t n = (*next)++;
      return n < answers.size() ? answers[n] : Answer::accept;
    });
    auto client = makeMosquittoClient(optionsFor(broker, broker.caPem()), rec.events());
    client->connect();
    for (int session = 1; session <= c.sessions; ++session) {
      ASSERT_TRUE(queue->runUntil([&] { return rec.acks == session; })) << ::testing::PrintToString(broker.connects());
      if (session < c.sessions) broker.dropConnection();
    }
    EXPECT_EQ(broker.connects(), c.levels);
    client.reset();
  }
}

// Publishes libmosquitto sends again on a new connection are still waiting
// for their acknowledgement: they keep their place in the bounded queue.
TEST(MqttClientProtocolTest, PublishesSentAgainAfterAReconnectStayCounted) {
  ScopedManualQueue queue;
  Recorder rec;
  test::ScriptedBroker broker([](int) { return test::ScriptedBroker::Answer::accept; });
  auto options = optionsFor(broker, broker.caPem());
  options.maxQueuedPublishes = 4;
  auto client = makeMosquittoClient(options, rec.events());
  client->connect();
  ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 1; }));
  const std::vector<std::uint8_t> payload{0x01};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(client->publish("q/t", payload, 1, false));
  EXPECT_FALSE(client->publish("q/t", payload, 1, false)) << "four are waiting for their acknowledgement";
  ASSERT_TRUE(queue->runUntil([&] { return broker.publishes() == 4; }));

  broker.dropConnection();
  ASSERT_TRUE(queue->runUntil([&] { return rec.acks == 2; }));
  ASSERT_TRUE(queue->runUntil([&] { return broker.publishes() == 8; })) << "the four are sent again";
  EXPECT_FALSE(client->publish("q/t", payload, 1, false)) << "and still fill the queue";
  client.reset();
}

}  // namespace
}  // namespace dizodi::platform
