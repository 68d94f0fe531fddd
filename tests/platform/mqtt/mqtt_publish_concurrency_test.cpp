// The publish bookkeeping of the libmosquitto client when its network thread
// overtakes publish(): the message is written (and reported written) before
// publish() has noted it, and the connection is lost and made again in
// between. The publish must not stay counted in the bounded queue.
//
// This program holds libmosquitto's mosquitto_publish() behind a gate of its
// own (the definition below takes the place of the library's for every
// caller in the program and calls the library's). Unarmed, it passes through.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <thread>
#include <vector>

#include "dizodi/platform/mqtt/mqtt_client.h"

#include "support/manual_scheduler.h"
#include "support/scripted_broker.h"

namespace {

// Holds the next mosquitto_publish() once armed, after the library took the
// message, until released.
struct PublishGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool held = false;
  bool released = false;

  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  bool waitHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return held; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

PublishGate& gate() {
  static PublishGate g;
  return g;
}

}  // namespace

extern "C" int mosquitto_publish(struct mosquitto* mosq, int* mid, const char* topic, int payloadlen,
                                 const void* payload, int qos, bool retain) {
  using Publish = int (*)(struct mosquitto*, int*, const char*, int, const void*, int, bool);
  static const auto library = reinterpret_cast<Publish>(dlsym(RTLD_NEXT, "mosquitto_publish"));
  const int rc = library(mosq, mid, topic, payloadlen, payload, qos, retain);
  PublishGate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.armed) {
    g.armed = false;
    g.held = true;
    g.changed.notify_all();
    g.changed.wait(lock, [&g] { return g.released; });
  }
  return rc;
}

namespace dizodi::platform {
namespace {

using namespace std::chrono_literals;

TEST(MqttPublishConcurrency, APublishWrittenBeforeItWasNotedAndAReconnectInBetweenIsNotCounted) {
  test::ScopedManualQueue queue;
  test::ScriptedBroker broker([](int) { return test::ScriptedBroker::Answer::accept; });
  MqttClientOptions options;
  options.clientId = "dizodi-publish-race";
  options.host = broker.host();
  options.port = broker.port();
  options.extraCaPem = broker.caPem();
  options.reconnectDelayMin = 10ms;
  options.reconnectDelayMax = 50ms;
  options.maxQueuedPublishes = 1;
  int acks = 0;
  MqttClientEvents events;
  events.onConnectAck = [&acks] { ++acks; };
  auto client = makeMosquittoClient(options, events);
  client->connect();
  ASSERT_TRUE(queue->runUntil([&] { return acks == 1; }));

  const std::vector<std::uint8_t> payload{0x01};
  gate().arm();
  std::atomic<bool> accepted = false;
  std::thread publisher([&] { accepted = client->publish("q/t", payload, 0, false); });
  const bool held = gate().waitHeld();
  if (held) {
    // Written by the network thread while publish() is held; then the
    // connection drops and the client connects again.
    // The broker's thread posts nothing to the queue when it counts: look often.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (broker.publishes() == 0 && std::chrono::steady_clock::now() < deadline) {
      queue->runUntil([&] { return broker.publishes() == 1; }, 10ms);
    }
    EXPECT_EQ(broker.publishes(), 1u);
    broker.dropConnection();
    EXPECT_TRUE(queue->runUntil([&] { return acks == 2; }));
  }
  gate().release();
  publisher.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(accepted.load());
  EXPECT_TRUE(client->publish("q/t", payload, 0, false)) << "the written publish left its place in the queue";
  client.reset();
}

}  // namespace
}  // namespace dizodi::platform
