// Change events over the real broker at the facade: the load's app
// information connects MQTT, the sync service it ends with follows the
// user's event topic, and after a second load only the new service acts.
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/mqtt_helper.h"

#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/rest_fixture.h"
#include "support/test_mqtt_client.h"

namespace {

using dizodi::test::ErrorOutcome;
using dizodi::test::Reply;
using Json = nlohmann::json;

class ChangeEventsTest : public dizodi::test::RestTest {
 protected:
  ChangeEventsTest() {
    for (const char* path : {"projectproduct/list", "device/get", "location/get", "group/get", "smart/get",
                             "smartcmd/get", "smarttrigger/get", "schedule/getAll", "scenario/get", "automation/getAll",
                             "groupmember/get", "linking/get", "syncinfo/get"}) {
      cloud.reply("GET", std::string("/partner/") + path, Reply{200, "[]"});
    }
    // "127.0.0" and "1" make the broker's host 127.0.0.1.
    const Json host{{"url", "1"},
                    {"endpoint", "127.0.0"},
                    {"port", broker.port()},
                    {"partnerId", "P"},
                    {"mqttCert", broker.caPem()}};
    cloud.reply("GET", "/api/v1/appsdk/get/appinfo",
                Reply{200, Json{{"userId", "U"},
                                {"authApiKey", "k"},
                                {"partnerId", "P"},
                                {"productVersion", "1"},
                                {"httpsCert", ""},
                                {"mqttHosts", Json::array({host})}}
                               .dump()});
  }
  ~ChangeEventsTest() override { mqtt->disconnect(); }

  void load() {
    ErrorOutcome out;
    facade.homeLoader().loadUserData(out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    ASSERT_FALSE(out.error) << out.message();
  }

  void publish(const std::string& text) {
    ASSERT_TRUE(cloudSide.publish(*mqtt->userEvtTopic(), std::vector<std::uint8_t>(text.begin(), text.end()), 2));
  }

  // Publishes a message no service acts on until the library receives one:
  // the event topic's subscription is then in place.
  bool subscribed() {
    bool seen = false;
    auto token = std::make_shared<int>(0);
    mqtt->evtTopicDidReceiveMessage.addObserver(
        token, {KVXObservableOptions::new_},
        [&](const std::optional<dizodi::platform::MqttMessage>& m, KVXObservableOptions) { seen |= m.has_value(); });
    for (int i = 0; i < 100 && !seen; ++i) {
      publish("probe");
      runUntil([&] { return seen; });
    }
    mqtt->evtTopicDidReceiveMessage.removeObserver(token);
    return seen;
  }

  bool hasDevice(const std::string& uuid) const { return cache().deviceWithUuid(uuid).has_value(); }

  dizodi::test::LogCapture log;
  dizodi::test::MosquittoBroker broker;
  dizodi::test::TestMqttClient cloudSide{broker, "cloud-side"};
  std::shared_ptr<KVXMqttHelper> mqtt = facade.serviceContext().hub.mqtt;
};

TEST_F(ChangeEventsTest, TheLoadConnectsAndOnlyTheLatestSyncServiceFollowsTheEvents) {
  load();
  load();  // replaces the first load's sync service
  ASSERT_TRUE(runUntil([&] { return log.contains("didConnectAck"); })) << "the app information connects MQTT";
  ASSERT_TRUE(mqtt->userEvtTopic());
  ASSERT_TRUE(subscribed());

  const std::string path = "/partner/device/get/d9";
  cloud.reply("GET", path, {Reply{200, R"({"uuid":"d9","label":"Hall light"})"}, Reply{404, "{}"}});
  publish(R"({"event":"EDC","id":"d9","fromid":"other"})");
  ASSERT_TRUE(runUntil([&] { return hasDevice("d9"); }));
  publish(R"({"event":"EDD","id":"d9","fromid":"other"})");
  ASSERT_TRUE(runUntil([&] { return !hasDevice("d9"); })) << "the cloud says the device is gone";
  cloudSettled();
  EXPECT_EQ(cloud.requestsTo(path).size(), 2u) << "one fetch per event: the replaced service acts no more";
}

// Anyone who can publish on the user's topics can forge a delete: the device
// goes only when the cloud's answer says it is not there, not when the
// detail fetch meets a refusal in the same 400 error shape.
TEST_F(ChangeEventsTest, AForgedDeleteMeetingARefusalKeepsTheDevice) {
  load();
  ASSERT_TRUE(runUntil([&] { return log.contains("didConnectAck"); }));
  ASSERT_TRUE(subscribed());

  const std::string path = "/partner/device/get/d7";
  cloud.reply("GET", path,
              {Reply{200, R"({"uuid":"d7","label":"Porch"})"},
               Reply{400, R"({"message":"Token is expired","statusCode":401,"errorCode":401})"},
               Reply{400, R"({"message":"Device not found","errorCode":-300})"}});
  publish(R"({"event":"EDC","id":"d7","fromid":"other"})");
  ASSERT_TRUE(runUntil([&] { return hasDevice("d7"); }));
  publish(R"({"event":"EDD","id":"d7","fromid":"forger"})");
  ASSERT_TRUE(runUntil([&] { return log.contains("no answer to act on for EDU"); }));
  EXPECT_TRUE(hasDevice("d7")) << "a refused fetch changes nothing";
  publish(R"({"event":"EDD","id":"d7","fromid":"other"})");
  ASSERT_TRUE(runUntil([&] { return !hasDevice("d7"); })) << "the cloud says the device is gone";
  EXPECT_EQ(cloud.requestsTo(path).size(), 3u);
}

}  // namespace
