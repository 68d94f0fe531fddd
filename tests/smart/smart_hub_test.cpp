// The smart service's hub exchanges against the real broker, the simulated
// hub and the loopback cloud, with time on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/core/bytes.h"
#include "dizodi/home/location.h"
#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/smart/smart_services.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/notification_log.h"

namespace {

using dizodi::test::HubReply;
using dizodi::test::MqttMessage;
using dizodi::test::Reply;
using Kind = KVXIotMessageCmdType;
using namespace std::chrono_literals;

// The removal announcement made reachable for the tests.
class Service : public KVXSmartServices {
 public:
  using KVXSmartServices::KVXSmartServices;
  using KVXSmartServices::sendSmartRemoveAnnounce;
};

class SmartHubTest : public dizodi::test::HubFixture {
 protected:
  SmartHubTest() {
    // Transaction ids 12 34, 12 35, ... in turn; frames carry this installation's id.
    dizodi::setTransactionIdSource([this] { return static_cast<std::uint16_t>(0x1234 + nextTid++); });
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    dataCache().setSmartList({KVXSmart{.smid = 7, .locID = "L", .uuid = "s1"},
                              KVXSmart{.locID = "L", .uuid = "s-no-smid"},
                              KVXSmart{.smid = 8, .uuid = "s-no-loc"}});
    EXPECT_TRUE(connectMqtt());
  }
  ~SmartHubTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
    dizodi::setTransactionIdSource({});
    dizodi::setSenderIdSource({});
  }

  // The hub answers each command with these kinds in turn, on the notify topic.
  void hubAnswers(std::vector<Kind> kinds) {
    hub.setScript([this, kinds](const MqttMessage& command, const KVXIotMessage&) {
      std::vector<HubReply> replies;
      for (auto kind : kinds) replies.push_back({hub.userNotifyTopic(), hub.replyFrame(command.payload, kind)});
      return replies;
    });
  }
  std::vector<MqttMessage> commands(std::size_t n) {
    EXPECT_TRUE(pumpUntil([&] { return hub.commands().size() >= n; }));
    return hub.commands();
  }
  // Lets the hub's answers (if any) arrive.
  void settle() {
    std::atomic<bool> heard = false;
    auto token = std::make_shared<int>(0);
    mqtt->nfyTopicDidReceiveMessage.addObserver(token, {KVXObservableOptions::new_},
                                                [&](const std::optional<KVXMqttMessage>& m, auto) {
                                                  if (m && m->payload == std::vector<std::uint8_t>{0xee}) heard = true;
                                                });
    hub.publish(hub.userNotifyTopic(), {0xee});
    EXPECT_TRUE(pumpUntil([&] { return heard.load(); }));
  }

  struct Announced {
    int calls = 0;
    bool success = false;
    std::optional<KVXError> error;
  };
  std::shared_ptr<Announced> announce(const KVXSmart& smart) {
    auto out = std::make_shared<Announced>();
    service->sendSmartRemoveAnnounce(smart, [out](bool success, std::optional<KVXError> error) {
      ++out->calls;
      out->success = success;
      out->error = std::move(error);
    });
    return out;
  }

  dizodi::test::LoopbackCloud cloud;
  dizodi::test::NotificationLog notes;
  std::shared_ptr<Service> service = std::make_shared<Service>(context());
  int nextTid = 0;
};

TEST_F(SmartHubTest, RemovalAnnouncementEndsOnTheHubsAnswer) {
  // The receipt is not the answer; success follows.
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  auto out = announce(dataCache().smartList()[0]);
  const auto sent = commands(1);
  EXPECT_EQ(sent[0].topic, topic("loc/L/49152/cmd"));
  EXPECT_EQ(bytesToHexString(sent[0].payload), "0a0b04000000001234" "0f040a0b0c0d" "50020007");
  EXPECT_TRUE(pumpUntil([&] { return out->calls > 0; }));
  EXPECT_TRUE(out->success);
  EXPECT_FALSE(out->error);

  // Any other kind is a failure without error.
  hubAnswers({Kind::NOTIFY_ERROR});
  auto refused = announce(dataCache().smartList()[1]);
  const auto second = commands(2);
  EXPECT_EQ(bytesToHexString(second[1].payload), "0a0b04000000001235" "0f040a0b0c0d");  // no smid, no block
  EXPECT_TRUE(pumpUntil([&] { return refused->calls > 0; }));
  EXPECT_FALSE(refused->success);
  EXPECT_FALSE(refused->error);

  // Without a location nothing is sent.
  auto nowhere = announce(dataCache().smartList()[2]);
  EXPECT_EQ(nowhere->calls, 1);
  EXPECT_EQ(nowhere->error->description(), "Cannot find root device");
  EXPECT_EQ(nowhere->error->errorCode(), KVXErrorCode::bindSmartCmdFailed);
}

TEST_F(SmartHubTest, RemovalSilenceTimesOutAtExactlyFiveSeconds) {
  hubAnswers({});
  auto out = announce(dataCache().smartList()[0]);
  commands(1);
  settle();
  queue->advance(4999ms);
  EXPECT_EQ(out->calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(out->calls, 1);
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->error->description(), "Timeout for request status");
  EXPECT_EQ(out->error->errorCode(), KVXErrorCode::unknow);
  queue->advance(10s);
  EXPECT_EQ(out->calls, 1);
}

TEST_F(SmartHubTest, DeleteSmartCallsTheCloudThenAnnouncesThenCompletesThenUncaches) {
  hubAnswers({});
  // Not cached: nothing sent anywhere.
  std::vector<std::string> seen;
  service->deleteSmart("s9", [&](auto s, auto e) {
    EXPECT_FALSE(s);
    seen.push_back(e->description() + " " + std::to_string(static_cast<int>(e->errorCode())));
  });
  EXPECT_EQ(seen, std::vector<std::string>{"Cannot find root device -20"});
  EXPECT_EQ(cloud.requestCount(), 0u);

  // Refused by the cloud: the error, no frame, the cache kept.
  cloud.reply("POST", "/partner/smart/delete", Reply{500, "{}"});
  int failed = 0;
  service->deleteSmart("s1", [&](auto s, auto e) {
    EXPECT_FALSE(s);
    EXPECT_EQ(e->description(), "Bad request");
    ++failed;
  });
  EXPECT_TRUE(pumpUntil([&] { return failed == 1; }));
  EXPECT_EQ(dataCache().smartList().size(), 3u);

  cloud.reply("POST", "/partner/smart/delete", Reply{200, R"({"uuid":"s1"})"});
  int deleted = 0;
  service->deleteSmart("s1", [&](auto s, auto e) {
    EXPECT_FALSE(e);
    EXPECT_EQ(s->uuid, "s1");
    // The completion still finds the smart in the cache.
    EXPECT_EQ(dataCache().smartList().size(), 3u);
    notes.note("completion");
    ++deleted;
  });
  EXPECT_TRUE(pumpUntil([&] { return deleted == 1; }));
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"completion", "LIST_SMART_UPDATED"}));
  EXPECT_EQ(dataCache().smartList().size(), 2u);
  // Only the successful delete sent the removal frame.
  const auto sent = commands(1);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(bytesToHexString(sent[0].payload), "0a0b04000000001234" "0f040a0b0c0d" "50020007");
}

}  // namespace
