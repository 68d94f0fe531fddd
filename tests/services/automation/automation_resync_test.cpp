// The hub resync after an automation changed, against the real broker, the
// simulated hub and the loopback cloud, with time on the manual clock.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/automation_services.h"

#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/notification_log.h"

namespace {

using dizodi::test::HubReply;
using dizodi::test::MqttMessage;
using dizodi::test::Reply;
using namespace std::chrono_literals;

constexpr const char* kAutomationId = "0123456789abcdef0123456789abcdef";

// The resync made reachable for the tests.
class Service : public KVXAutomationServices {
 public:
  using KVXAutomationServices::KVXAutomationServices;
  using KVXAutomationServices::syncAutomationToHub;
};

KVXDevice deviceUnder(std::string uuid, std::optional<std::string> root) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.rootUuid = std::move(root);
  d.locationID = "L";
  return d;
}

class AutomationResyncTest : public dizodi::test::HubFixture {
 protected:
  AutomationResyncTest() {
    // Transaction ids 12 34, 12 35, ... in turn; frames carry this installation's id.
    dizodi::setTransactionIdSource([this] { return static_cast<std::uint16_t>(0x1234 + nextTid++); });
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    // A client of this test's own: its connections close with it, before the
    // loopback cloud stops.
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    auto& cache = dataCache();
    cache.setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt, "L")});
    cache.setAllDevices({deviceUnder("hubA", std::nullopt), deviceUnder("dev-1", "hubA"),
                         deviceUnder("dev-2", std::nullopt), deviceUnder("dev-slash", "hub/x")});
    cache.setSelectedLocation(cache.locationList()[0]);
    EXPECT_TRUE(connectMqtt());
  }
  ~AutomationResyncTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
    dizodi::setTransactionIdSource({});
    dizodi::setSenderIdSource({});
  }

  // The hub answers each command with `kind` (nothing without one), after
  // first noting what the cache held and what was posted by then.
  enum class Answer { ownTid, otherTidFirst, otherTidOnly };
  void hubAnswers(std::optional<KVXIotMessageCmdType> kind, Answer answer = Answer::ownTid) {
    hub.setScript([this, kind, answer](const MqttMessage& command, const KVXIotMessage&) {
      {
        std::lock_guard lock(seenMutex);
        seenAtPublish.push_back(std::to_string(dataCache().automationList().size()) + " cached, " +
                                std::to_string(notes.count(KVXNotificationEvent::LIST_AUTOMATION_UPDATED)) + " posted");
      }
      std::vector<HubReply> replies;
      if (!kind) return replies;
      if (answer != Answer::ownTid) {
        auto other = hub.replyFrame(command.payload, *kind);
        other[8] ^= 0xFF;
        replies.push_back({hub.userNotifyTopic(), other});
      }
      if (answer != Answer::otherTidOnly) {
        replies.push_back({hub.userNotifyTopic(), hub.replyFrame(command.payload, *kind)});
      }
      return replies;
    });
  }

  dizodi::test::LoopbackCloud cloud;
  dizodi::test::NotificationLog notes;
  std::shared_ptr<Service> service = std::make_shared<Service>(context());
  int nextTid = 0;
  std::mutex seenMutex;
  std::vector<std::string> seenAtPublish;
};

TEST_F(AutomationResyncTest, AddCachesAndAnnouncesBeforeTheFrameThatEndsOnTheHubsAnswer) {
  hubAnswers(KVXIotMessageCmdType::NOTIFY_ERROR, Answer::otherTidFirst);
  cloud.reply("POST", "/partner/automation/add", Reply{200, std::string(R"({"uuid":")") + kAutomationId + "\"}"});
  int calls = 0;
  std::optional<KVXAutomation> answer;
  service->addAutomation(KVXAutomation{.deviceID = "dev-1"}, [&](std::optional<KVXAutomation> a, auto e) {
    EXPECT_FALSE(e);
    answer = std::move(a);
    ++calls;
  });
  const auto sent = commands(1);
  // 33 bytes to the trigger device's root: header, then BLOCK_ID_HEX with the id.
  EXPECT_EQ(sent[0].topic, topic("dev/hubA/cmd"));
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            std::string("0a040500000000123") + "40f040a0b0c0d" + "0110" + kAutomationId);
  EXPECT_EQ(sent[0].payload.size(), 33u);
  // An answer with another tId does not end it; the error report with its tId does.
  EXPECT_TRUE(pumpUntil([&] { return calls > 0; }));
  EXPECT_EQ(answer->uuid, kAutomationId);
  {
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seenAtPublish, std::vector<std::string>{"1 cached, 1 posted"});
  }
  queue->advance(3s);
  EXPECT_EQ(calls, 1);
}

// A sign-out (also the one before another user's sign-in) during the hub's
// resync ends the session the automation was made in: the completion hands
// the app no record of the user who left, only the error.
TEST_F(AutomationResyncTest, AddAfterTheSessionEndedHandsNoRecord) {
  hubAnswers(std::nullopt);
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "session ended" : "same session");
    cloud.reply("POST", "/partner/automation/add", Reply{200, std::string(R"({"uuid":")") + kAutomationId + "\"}"});
    int calls = 0;
    std::optional<KVXAutomation> added;
    std::optional<KVXError> error;
    service->addAutomation(KVXAutomation{.deviceID = "dev-1"}, [&](auto a, auto e) {
      added = a;
      error = e;
      ++calls;
    });
    commands(ended ? 2 : 1);
    if (ended) restRouter.dropEarlierAnswers();
    settle();
    queue->advance(3s);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(added.has_value(), !ended);
    EXPECT_EQ(error.has_value(), ended);
    if (error) {
      EXPECT_EQ(error->kind(), KVXError::Kind::unAuthenticated);
    }
  }
}

TEST_F(AutomationResyncTest, SilenceEndsItAtExactlyThreeSeconds) {
  // The hub answers only with another transaction id: that is silence.
  hubAnswers(KVXIotMessageCmdType::NOTIFY_SUCESSS, Answer::otherTidOnly);
  int calls = 0;
  service->syncAutomationToHub("dev-2", "a-b", [&] { ++calls; });
  const auto sent = commands(1);
  // A device without root gets it on its own uuid; an id that is not hex
  // gives an empty block.
  EXPECT_EQ(sent[0].topic, topic("dev/dev-2/cmd"));
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            "0a0405000000001234"
            "0f040a0b0c0d"
            "0100");
  settle();
  queue->advance(2999ms);
  EXPECT_EQ(calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(calls, 1);
  queue->advance(10s);
  EXPECT_EQ(calls, 1);
}

TEST_F(AutomationResyncTest, NothingToSendEndsAtOnce) {
  std::string longId(256, 'a');
  struct Case {
    const char* name;
    std::string deviceId;
    std::string automationId;
    bool select;
  };
  const Case cases[] = {
      {"no device with that uuid", "dev-9", kAutomationId, true},
      {"no home selected", "dev-1", kAutomationId, false},
      {"a topic level with a slash", "dev-slash", kAutomationId, true},
      {"an id over 127 bytes", "dev-1", longId, true},
  };
  for (const auto& c : cases) {
    if (!c.select) dataCache().setSelectedLocation(nullptr);
    int calls = 0;
    service->syncAutomationToHub(c.deviceId, c.automationId, [&] { ++calls; });
    queue->runReady();
    EXPECT_EQ(calls, 1) << c.name;
    dataCache().setSelectedLocation(dataCache().locationList()[0]);
  }
  EXPECT_TRUE(log.contains("the automation resync was not sent: Cannot build the command"));
  // A marker sent now is the first command the hub sees.
  service->syncAutomationToHub("dev-2", "", [] {});
  EXPECT_EQ(commands(1)[0].topic, topic("dev/dev-2/cmd"));
  EXPECT_EQ(hub.commands().size(), 1u);
}

TEST_F(AutomationResyncTest, UpdateCachesAsSentAndDeleteWithoutUuidSendsAnEmptyId) {
  hubAnswers(KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED);
  cloud.reply("POST", "/partner/automation/update", Reply{200, R"({"uuid":"a1","updatedAt":"answer"})"});
  int updated = 0;
  service->updateAutomation(KVXAutomation{.deviceID = "dev-1", .updatedAt = "sent", .uuid = "a1"},
                            [&](std::optional<KVXAutomation> a, auto) {
                              ASSERT_TRUE(a);
                              EXPECT_EQ(a->updatedAt, "answer");
                              ++updated;
                            });
  ASSERT_TRUE(pumpUntil([&] { return updated > 0; }));
  EXPECT_EQ(updated, 1);
  const auto cached = dataCache().automationList();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].updatedAt, "sent");
  const auto first = commands(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(bytesToHexString(first[0].payload).substr(30), "0101a1");

  cloud.reply("POST", "/partner/automation/delete", Reply{200, "{}"});
  int deleted = 0;
  service->deleteAutomationWith(KVXAutomation{.deviceID = "dev-2"}, [&](std::optional<KVXError> e) {
    EXPECT_FALSE(e);
    ++deleted;
  });
  ASSERT_TRUE(pumpUntil([&] { return deleted > 0; }));
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"uuid", ""}}));
  const auto both = commands(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].topic, topic("dev/dev-2/cmd"));
  EXPECT_EQ(bytesToHexString(both[1].payload).substr(30), "0100");
}

TEST_F(AutomationResyncTest, OverlappingResyncsEachEndByTheirOwnAnswer) {
  hubAnswers(std::nullopt);
  std::vector<std::string> ended;
  service->syncAutomationToHub("dev-1", "aa", [&] { ended.push_back("first"); });
  service->syncAutomationToHub("dev-2", "bb", [&] { ended.push_back("second"); });
  const auto sent = commands(2);
  // The hub answers the second, then the first.
  const auto& second = sent[0].topic == topic("dev/dev-2/cmd") ? sent[0] : sent[1];
  const auto& first = sent[0].topic == topic("dev/dev-2/cmd") ? sent[1] : sent[0];
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(second.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS));
  EXPECT_TRUE(pumpUntil([&] { return ended.size() == 1; }));
  hub.publish(hub.userNotifyTopic(), hub.replyFrame(first.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS));
  EXPECT_TRUE(pumpUntil([&] { return ended.size() == 2; }));
  EXPECT_EQ(ended, (std::vector<std::string>{"second", "first"}));
  queue->advance(3s);
  EXPECT_EQ(ended.size(), 2u);
}

}  // namespace
