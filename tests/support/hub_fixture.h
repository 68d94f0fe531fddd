#pragma once
// A fixture for tests that talk to hubs: a manual library queue, the real
// broker over TLS, a simulated hub, an in-memory key-value store holding the
// installation id, and a data cache of the test's own configured for the
// broker (endpoint "127.0.0" and host url "1", so the broker host is
// 127.0.0.1). The MQTT and local-network helpers and the command router are
// the test's own, made on that cache; context() hands them to a service under
// test with a REST router that sends nothing.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/core/service_context.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/rest/router.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/local_network_helper.h"
#include "dizodi/hub/mqtt_helper.h"

#include "support/cloud_settled.h"
#include "support/in_process_dnssd.h"
#include "support/log_capture.h"
#include "support/loopback_cloud.h"
#include "support/manual_scheduler.h"
#include "support/mosquitto_broker.h"
#include "support/plain_rest_context.h"
#include "support/simulated_hub.h"

namespace dizodi::test {

class HubFixture : public ::testing::Test {
 protected:
  static constexpr const char* kEndpoint = "127.0.0";
  static constexpr const char* kPartner = "P";
  static constexpr const char* kUser = "U";
  static constexpr const char* kInstallation = "0a0b0c0d";

  HubFixture();
  ~HubFixture() override;

  // Stores the configuration in the cache (host entry and partner id).
  void configure(const std::string& caPem, std::int64_t port, const std::string& userId = kUser,
                 const std::optional<std::string>& partnerId = std::string(kPartner));
  // Connects the shared MQTT helper and waits for the acknowledgement.
  bool connectMqtt();
  // Pumps the library queue until `done`, also when what it waits for
  // happens on another thread without posting to the queue.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The simulated hub answers every command with these kinds, in order, on
  // the user's notify topic (nothing for an empty list).
  void hubAnswers(std::vector<KVXIotMessageCmdType> kinds);
  // Waits until the hub has received `n` commands; returns them.
  std::vector<MqttMessage> commands(std::size_t n);
  // Lets everything in flight arrive: a marker the library publishes now
  // reaches the hub after every command published before it, and the hub
  // sends it back after every answer it gave them. Once the library hears it,
  // the hub has all commands sent so far and the library all their answers.
  void settle();

  std::string topic(const std::string& rest) const { return std::string(kEndpoint) + "/" + kPartner + "/" + rest; }
  // The simulated hub answers `command` with a frame of `kind` on the user's notify topic.
  void hubAnswer(const MqttMessage& command, KVXIotMessageCmdType kind);
  // What a sign-out does to the objects a service holds: the REST router's
  // token goes and its session ends, the cache forgets the user. With
  // `nextToken`, another user signs in at once.
  void signOut(std::optional<std::string> nextToken = std::nullopt);
  // Lets every request sent so far reach `cloud` (see support/cloud_settled.h),
  // so a check that nothing was sent can look.
  void cloudSettled(const LoopbackCloud& cloud);
  // Lets every call in flight end: the hub and the library hear what the
  // other sent, every time limit of a call (30 s) passes, and `cloud` has
  // every request sent so far.
  void settleAll(const LoopbackCloud& cloud);
  // The user signs out (`nextUser` signs in at once) while a call waits on
  // the hub, which then answers `command` with success: pumps until `ended`,
  // then settles all, so the test can check that the call ended once and
  // sent nothing.
  void signOutBeforeHubAnswer(const MqttMessage& command, const std::optional<std::string>& nextUser,
                              const std::function<bool()>& ended, const LoopbackCloud& cloud);

  KVXDataManager& dataCache() const { return *cache_; }
  // The test's objects as a service receives them.
  ServiceContext context() { return ServiceContext{restRouter, *cache_, HubLink{mqtt, local, control}, queue.get()}; }
  // Commands go out while this holds (a signed-in user by default).
  std::function<bool()> signedIn = [] { return true; };

  ScopedManualQueue queue;
  LogCapture log;
  ScopedInProcessDnssd dnssd;
  std::shared_ptr<platform::MemoryKeyValueStore> store = std::make_shared<platform::MemoryKeyValueStore>();
  MosquittoBroker broker;
  SimulatedHub hub{broker, SimulatedHub::Identity{kEndpoint, kPartner, kUser, "hub0000000001"}};

 private:
  std::shared_ptr<platform::KeyValueStore> previousStore_;
  std::shared_ptr<KVXDataManager> cache_ = std::make_shared<KVXDataManager>();
  int settles_ = 0;

 protected:
  PlainRestContext restContext;
  KVXRouter restRouter{restContext};
  std::shared_ptr<KVXMqttHelper> mqtt;
  std::shared_ptr<KVXLocalNetworkHelper> local;
  std::shared_ptr<KVXDeviceControlHelper> control;
};

}  // namespace dizodi::test
