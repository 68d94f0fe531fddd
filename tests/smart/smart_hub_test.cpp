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

// Puts the device in location L. A nullopt root marks a hub of its own, and eid is the number a
// hub's topic carries: hubA's eid 1 gives dev/L/1/cmd.
KVXDevice device(std::string uuid, std::optional<std::string> root, std::optional<std::int64_t> eid) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.rootUuid = std::move(root);
  d.eid = eid;
  d.locationID = "L";
  return d;
}

// A trigger the service accepts as it stands; the refusal cases each change one field of it. mix
// 0x50003 is 5 * 65536 + 3 = 327683, the decimal form the cloud's JSON answers use. It leaves uuid
// unset, so an update test has to add one.
KVXSmartTrigger trigger(std::string device = "dev-1") {
  KVXSmartTrigger t;
  t.devID = std::move(device);
  t.elm = 1;
  t.mix = 0x50003;
  t.type = 0;
  t.condition = 2;
  t.cfm = 0;
  t.value = std::vector<std::int64_t>{1, 255};
  return t;
}

// The bind frame of trigger() on smart s1 with the given transaction id.
std::string bindBytes(const std::string& tId) {
  // Only the transaction id varies. The rest is fixed by s1, dev-1 and the defaults of trigger(),
  // so a change to any of those that reaches the frame needs a change here too.
  return "0a0b060000" "0000" + tId + "0f040a0b0c0d" "5f080005000300000000" "5a10000000070002004100050001000200" "00"
         "800400010" "0ff" "5d0800050003" "00010003";
}

// Joins three partners for each test: a hub that answers by script, a cloud with canned replies,
// and a cache filled with both complete and deliberately incomplete records. Network traffic is
// real and has to be pumped for, while timeouts pass only when a test advances the queue's clock.
class SmartHubTest : public dizodi::test::HubFixture {
 protected:
  // The id source and the HTTP client are process-wide settings, so whatever is set here is undone
  // in the destructor. nextTid is declared last but already holds 0 when this body runs, so the
  // first id drawn is 0x1234.
  SmartHubTest() {
    // Transaction ids 12 34, 12 35, ... in turn; frames carry this installation's id.
    dizodi::setTransactionIdSource([this] { return static_cast<std::uint16_t>(0x1234 + nextTid++); });
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    // dev-1 hangs under hubA, which is complete. hubN has no eid, so dev-3 tests a hub without
    // one, and dev-lost names a root that is not in the cache.
    dataCache().setAllDevices({device("hubA", std::nullopt, 1), device("dev-1", "hubA", 5),
                               device("hubN", std::nullopt, std::nullopt), device("dev-3", "hubN", 9),
                               device("dev-lost", "hub-gone", 4)});
    // Tests pick these by position: 0 is complete, 1 lacks the smid and 2 lacks the location. The
    // order therefore matters as much as the contents.
    dataCache().setSmartList({KVXSmart{.smid = 7, .locID = "L", .subType = 65, .type = 2, .uuid = "s1"},
                              KVXSmart{.locID = "L", .uuid = "s-no-smid"},
                              KVXSmart{.smid = 8, .uuid = "s-no-loc"}});
    EXPECT_TRUE(connectMqtt());
  }
  // Queued work is run before the ids' sources are cleared, since a task may still draw an id. The
  // transaction source captures this fixture, so it must not stay installed once the fixture is
  // gone.
  ~SmartHubTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
    dizodi::setTransactionIdSource({});
    dizodi::setSenderIdSource({});
  }

  // The hub answers each command with these kinds in turn, on the notify topic.
  void hubAnswers(std::vector<Kind> kinds) {
    // The script outlives this call, so it keeps its own copy of kinds. Each command gets one
    // reply per kind, in order; an empty list leaves the hub silent, which the timeout tests rely
    // on. A later call replaces the script for the commands that follow.
    hub.setScript([this, kinds](const MqttMessage& command, const KVXIotMessage&) {
      std::vector<HubReply> replies;
      for (auto kind : kinds) replies.push_back({hub.userNotifyTopic(), hub.replyFrame(command.payload, kind)});
      return replies;
    });
  }
  // Waits for at least n commands and returns the hub's whole record, not just the new ones. A
  // test's second command is therefore commands(2)[1], and a surplus command shows only if the
  // size is checked as well.
  std::vector<MqttMessage> commands(std::size_t n) {
    EXPECT_TRUE(pumpUntil([&] { return hub.commands().size() >= n; }));
    return hub.commands();
  }
  // Lets the hub's answers (if any) arrive.
  void settle() {
    // Publishes a marker, the single byte 0xee, on the topic the answers use and waits until it is
    // heard. Messages on one topic arrive in order, so any answer sent before the marker has
    // arrived too, and the clock can then be advanced without racing the network.
    std::atomic<bool> heard = false;
    auto token = std::make_shared<int>(0);
    mqtt->nfyTopicDidReceiveMessage.addObserver(token, {KVXObservableOptions::new_},
                                                [&](const std::optional<KVXMqttMessage>& m, auto) {
                                                  if (m && m->payload == std::vector<std::uint8_t>{0xee}) heard = true;
                                                });
    hub.publish(hub.userNotifyTopic(), {0xee});
    EXPECT_TRUE(pumpUntil([&] { return heard.load(); }));
  }

  // calls is a count, not a flag, so that a completion run twice is noticed.
  struct Announced {
    int calls = 0;
    bool success = false;
    std::optional<KVXError> error;
  };
  // The completion shares ownership of the result, so one that arrives late, even after the test's
  // body has ended, still has somewhere to write.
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
  // This is s1 with smid 7, the number the frame's last block ends with.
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
  // Nothing is pumped between the call and this check, so the refusal has to complete before
  // sendSmartRemoveAnnounce returns.
  EXPECT_EQ(nowhere->calls, 1);
  EXPECT_EQ(nowhere->error->description(), "Cannot find root device");
  EXPECT_EQ(nowhere->error->errorCode(), KVXErrorCode::bindSmartCmdFailed);
}

TEST_F(SmartHubTest, RemovalSilenceTimesOutAtExactlyFiveSeconds) {
  hubAnswers({});
  auto out = announce(dataCache().smartList()[0]);
  commands(1);
  settle();
  // The command has reached the hub and the marker has come back, so only the clock can end the
  // wait now. 4999 ms must leave it open and the next 1 ms must close it.
  queue->advance(4999ms);
  EXPECT_EQ(out->calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(out->calls, 1);
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->error->description(), "Timeout for request status");
  EXPECT_EQ(out->error->errorCode(), KVXErrorCode::unknow);
  // Going well past the limit shows that the timeout completes the request once and does not fire
  // again.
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
  // Checked without pumping: an uncached smart is refused during the call itself.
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
  // The hub stays silent here, so this completion shows that a delete does not need the hub's
  // answer to succeed.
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
  // The order of the notes is the point: the completion comes first and the list update second, so
  // a caller can still look the smart up while its completion runs.
  EXPECT_EQ(notes.take(), (std::vector<std::string>{"completion", "LIST_SMART_UPDATED"}));
  EXPECT_EQ(dataCache().smartList().size(), 2u);
  // Only the successful delete sent the removal frame.
  const auto sent = commands(1);
  EXPECT_EQ(sent.size(), 1u);
  // The id is still 1234, the first one, so the refused delete did not even draw a transaction id.
  EXPECT_EQ(bytesToHexString(sent[0].payload), "0a0b04000000001234" "0f040a0b0c0d" "50020007");
}

TEST_F(SmartHubTest, AddTriggerCloudThenCacheThenHub) {
  cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t1","mix":327683})"});
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  int calls = 0;
  service->addSmartTrigger("s1", trigger(), [&](std::optional<KVXSmartTrigger> t, std::optional<KVXError> e) {
    EXPECT_FALSE(e);
    EXPECT_EQ(t->uuid, "t1");
    notes.note("completion");
    ++calls;
  });
  const auto sent = commands(1);
  EXPECT_EQ(sent[0].topic, topic("dev/L/1/cmd"));
  EXPECT_EQ(bytesToHexString(sent[0].payload), bindBytes("1234"));
  EXPECT_TRUE(pumpUntil([&] { return calls > 0; }));
  // trigger() sets neither smartId nor locId, so the service adds both to the request.
  EXPECT_EQ(cloud.lastRequest().json(),
            (nlohmann::json{{"smartId", "s1"}, {"devId", "dev-1"}, {"cfm", 0}, {"elm", 1}, {"condition", 2},
                            {"value", {1, 255}}, {"mix", 0x50003}, {"type", 0}, {"locId", "L"}}));
  // (The cache announces a trigger list change twice: the smarts' views, then the list.)
  EXPECT_EQ(notes.take(),
            (std::vector<std::string>{"LIST_SMART_TRIGGER_UPDATED", "LIST_SMART_TRIGGER_UPDATED", "completion"}));
  EXPECT_EQ(dataCache().smartTriggerList().size(), 1u);

  // The hub says no: the cloud's trigger with the error.
  hubAnswers({Kind::NOTIFY_ERROR});
  // The cloud's canned reply still stands, so this add also gets t1 back before the hub refuses
  // it. The caller receives both values, because the trigger exists in the cloud although the bind
  // failed.
  std::optional<KVXSmartTrigger> refusedTrigger;
  std::optional<KVXError> refused;
  service->addSmartTrigger("s1", trigger(), [&](auto t, auto e) {
    refusedTrigger = t;
    refused = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return refused.has_value(); }));
  EXPECT_EQ(refusedTrigger->uuid, "t1");
  EXPECT_EQ(refused->description(), "something wrong. please try again later");
  EXPECT_EQ(refused->errorCode(), KVXErrorCode::bindSmartCmdFailed);
}

TEST_F(SmartHubTest, AddTriggerRefusalsSendNothing) {
  auto badType = trigger();
  badType.type = 2;
  auto wide = trigger();
  // 70000 is beyond 65535, the largest 16-bit number.
  wide.elm = 70000;
  auto rootless = trigger("dev-lost");
  struct Case {
    std::string smart;
    KVXSmartTrigger trigger;
    std::string message;
    KVXErrorCode code;
  };
  // The first case has an unknown smart and an unknown device, and the smart's error wins: this
  // overload looks up the smart first.
  const std::vector<Case> cases{
      {"s9", trigger("dev-9"), "Cannot find smart to add trigger", KVXErrorCode::smartNotFound},
      {"s1", trigger("dev-9"), "Cannot find root device", KVXErrorCode::deviceNotFoundOrDeleted},
      {"s1", badType, "something wrong. please try again later", KVXErrorCode::bindSmartCmdFailed},
      {"s-no-loc", trigger(), "something wrong. please try again later", KVXErrorCode::bindSmartCmdFailed},
      {"s1", wide, "something wrong. please try again later", KVXErrorCode::bindSmartTriggerFailed},
  };
  for (const auto& c : cases) {
    std::optional<KVXError> error;
    service->addSmartTrigger(c.smart, c.trigger, [&](auto t, auto e) {
      EXPECT_FALSE(t);
      error = e;
    });
    // Each refusal completes within the call, so no pumping is needed. ASSERT stops here because
    // the checks below read the error.
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->description(), c.message);
    EXPECT_EQ(error->errorCode(), c.code);
  }
  // From events: the device is looked up first; no eid gives no mix.
  std::optional<KVXError> error;
  // The same unknown pair, s9 and dev-9, as in the first case above, yet the device's error comes
  // back this time.
  service->addSmartTrigger("s9", KVXAutomationEventType::Notification, {}, "dev-9", 1, "L", std::nullopt,
                           std::nullopt, KVXSmartTriggerType::OWNER, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "Cannot find root device");
  service->addSmartTrigger("s1", KVXAutomationEventType::Notification, {}, "hubN", 1, "L", std::nullopt,
                           std::nullopt, KVXSmartTriggerType::OWNER, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->errorCode(), KVXErrorCode::bindSmartTriggerFailed);
  EXPECT_EQ(cloud.requestCount(), 0u);

  // A root the cache lacks fails the bind after the cloud add: the cloud's trigger and the error.
  cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t2"})"});
  std::optional<KVXSmartTrigger> added;
  // error still holds the previous refusal; without the reset the wait below would end at once,
  // before the cloud had answered.
  error.reset();
  service->addSmartTrigger("s1", rootless, [&](auto t, auto e) {
    added = t;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(added->uuid, "t2");
  EXPECT_EQ(error->description(), "Cannot find root device");
  EXPECT_EQ(error->errorCode(), KVXErrorCode::deviceNotFoundOrDeleted);
  EXPECT_TRUE(hub.commands().empty());
}

TEST_F(SmartHubTest, TriggerBindTimesOutWithItsCodeAndAHubWithoutEidHasAnEmptyLevel) {
  hubAnswers({});
  cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t3"})"});
  std::optional<KVXError> error;
  int calls = 0;
  service->addSmartTrigger("s1", trigger("dev-3"), [&](auto, auto e) {
    error = e;
    ++calls;
  });
  const auto sent = commands(1);
  // hubN has no eid, so the level between the two slashes is empty and the command is still sent.
  EXPECT_EQ(sent[0].topic, topic("dev/L//cmd"));
  settle();
  queue->advance(4999ms);
  EXPECT_EQ(calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error->description(), "Timeout for request status");
  // The text is the same as for a silent removal, but the code differs: a removal reports unknow.
  EXPECT_EQ(error->errorCode(), KVXErrorCode::bindSmartCmdFailed);
}

TEST_F(SmartHubTest, UpdateTriggerUnbindsUpdatesAndBindsAgain) {
  hubAnswers({Kind::NOTIFY_SUCESSS});
  auto given = trigger();
  given.uuid = "t1";
  cloud.reply("POST", "/partner/smarttrigger/update", Reply{500, "{}"});
  std::optional<KVXSmartTrigger> returned;
  std::optional<KVXError> error;
  const KVXSmart smart = dataCache().smartList()[0];
  service->updateSmartTrigger(smart, given, [&](auto t, auto e) {
    returned = t;
    error = e;
  });
  // The unbind, then after the failed update the trigger bound back as it was.
  const auto sent = commands(2);
  // The unbind goes out first but carries the later id, 1235, while the bind carries 1234. The
  // bind frame thus takes its id before the unbind is sent.
  EXPECT_EQ(bytesToHexString(sent[0].payload), "0a0b070000" "00001235" "0f040a0b0c0d" "520400070005");
  EXPECT_EQ(bytesToHexString(sent[1].payload), bindBytes("1234"));
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(returned->uuid, "t1");
  EXPECT_EQ(error->description(), "Bad request");
  EXPECT_TRUE(dataCache().smartTriggerList().empty());

  // Success: the cache gets the cloud's answer, the caller the given trigger.
  cloud.reply("POST", "/partner/smarttrigger/update", Reply{200, R"({"uuid":"t1","mix":327684,"cfm":1})"});
  returned.reset();
  int calls = 0;
  service->updateSmartTrigger(smart, given, [&](auto t, auto e) {
    EXPECT_FALSE(e);
    returned = t;
    ++calls;
  });
  EXPECT_TRUE(pumpUntil([&] { return calls > 0; }));
  EXPECT_EQ(returned->mix, 0x50003);
  ASSERT_EQ(dataCache().smartTriggerList().size(), 1u);
  // 327684 is 0x50004, one more than the given mix, which tells the cloud's answer apart from the
  // caller's trigger.
  EXPECT_EQ(dataCache().smartTriggerList()[0].mix, 0x50004);
  EXPECT_EQ(dataCache().smartTriggerList()[0].cfm, 1);
  // Two updates at two commands each, an unbind and a bind, make four.
  EXPECT_EQ(hub.commands().size(), 4u);

  // Refused before the hub loses anything.
  KVXSmart noUuid = smart;
  noUuid.uuid.reset();
  // error keeps its value from the earlier failure, so it is the differing message that proves
  // this refusal ran.
  service->updateSmartTrigger(noUuid, given, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "cannot get smartId for update trigger");
  auto noDevice = given;
  noDevice.devID = "dev-9";
  service->updateSmartTrigger(smart, noDevice, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "something wrong. please try again later");
  queue->runReady();
  EXPECT_EQ(hub.commands().size(), 4u);
}

}  // namespace
