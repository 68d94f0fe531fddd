// The smart service's hub exchanges against the real broker, the simulated
// hub and the loopback cloud, with time on the manual clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/smart/smart_services.h"

#include "support/held_answer.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/notification_log.h"
#include "support/smart_records.h"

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

KVXDevice device(std::string uuid, std::optional<std::string> root, std::optional<std::int64_t> eid) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.rootUuid = std::move(root);
  d.eid = eid;
  d.locationID = "L";
  return d;
}

KVXSmartTrigger trigger(std::string device = "dev-1") { return dizodi::test::smartTrigger(std::move(device)); }

// The bind frame of trigger() on smart s1 with the given transaction id.
std::string bindBytes(const std::string& tId) {
  return "0a0b060000"
         "0000" +
         tId +
         "0f040a0b0c0d"
         "5f080005000300000000"
         "5a10000000070002004100050001000200"
         "00"
         "800400010"
         "0ff"
         "5d0800050003"
         "00010003";
}

KVXSmartCmdValue onValue() {
  KVXSmartCmdValue v;
  v.cmd = std::vector<std::int64_t>{1, 1};
  return v;
}

std::map<std::string, KVXSmartCmdValue> cmdsAt(const std::string& element) { return {{element, onValue()}}; }

class SmartHubTest : public dizodi::test::HubFixture {
 protected:
  SmartHubTest() {
    // Transaction ids 12 34, 12 35, ... in turn; frames carry this installation's id.
    dizodi::setTransactionIdSource([this] { return static_cast<std::uint16_t>(0x1234 + nextTid++); });
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    dataCache().setAllDevices({device("hubA", std::nullopt, 1), device("dev-1", "hubA", 5),
                               device("hubN", std::nullopt, std::nullopt), device("dev-3", "hubN", 9),
                               device("dev-lost", "hub-gone", 4)});
    dataCache().setSmartList({KVXSmart{.smid = 7, .locID = "L", .subType = 65, .type = 2, .uuid = "s1"},
                              KVXSmart{.locID = "L", .uuid = "s-no-smid"}, KVXSmart{.smid = 8, .uuid = "s-no-loc"}});
    EXPECT_TRUE(connectMqtt());
  }
  ~SmartHubTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
    dizodi::setTransactionIdSource({});
    dizodi::setSenderIdSource({});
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

  // Smart s1's command for dev-1, and its trigger, as the cloud knows them.
  static KVXSmartCmd commandC1() {
    KVXSmartCmd cmd;
    cmd.uuid = "c1";
    cmd.smartID = "s1";
    cmd.targetID = "dev-1";
    cmd.cmds = cmdsAt("1");
    return cmd;
  }
  static KVXSmartTrigger triggerT1() {
    auto trig = trigger();
    trig.uuid = "t1";
    trig.smartID = "s1";
    return trig;
  }

  // The hub answers each command from now on at once, but the `late`-th
  // (counted from 1; 0: none), which the test answers itself.
  void hubAnswersAllBut(std::size_t late) {
    auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    hub.setScript([this, seen, late](const MqttMessage& command, const KVXIotMessage&) {
      if (++*seen == late) return std::vector<HubReply>{};
      return std::vector<HubReply>{{hub.userNotifyTopic(), hub.replyFrame(command.payload, Kind::NOTIFY_SUCESSS)}};
    });
  }

  // A change of smart s1's records that takes its steps on the hub before
  // the cloud's, and one that the hub takes back when the cloud refuses.
  using Done = std::function<void(std::optional<KVXError>)>;
  struct Change {
    const char* name;
    std::size_t hubSteps;  // the hub's steps before the cloud's
    std::function<void(Done)> call;
    bool cmdCached = true;
  };
  // How a change ended: its completions, the last one's error.
  struct Ended {
    int calls = 0;
    std::optional<KVXError> error;
  };
  static std::shared_ptr<Ended> start(const Change& c) {
    auto ended = std::make_shared<Ended>();
    c.call([ended](std::optional<KVXError> e) {
      ended->error = std::move(e);
      ++ended->calls;
    });
    return ended;
  }
  std::vector<Change> changes() {
    const KVXSmart smart = dataCache().smartList()[0];
    return {
        {"add a command", 1,
         [this](Done done) { service->addSmartCmd("s1", "dev-1", cmdsAt("1"), [done](auto, auto e) { done(e); }); },
         false},
        {"update a command", 2,
         [this](Done done) { service->updateSmartCmd("s1", commandC1(), [done](auto, auto e) { done(e); }); }},
        {"delete a command", 1,
         [this](Done done) { service->deleteSmartCmd("c1", [done](auto, auto e) { done(e); }); }},
        // Also when the cache lost the trigger's device meanwhile: the call's
        // session ended, whatever stops it.
        {"update a trigger", 1,
         [this, smart](Done done) {
           service->updateSmartTrigger(smart, triggerT1(), [done](auto, auto e) { done(e); });
         }},
    };
  }
  // An update of trigger t1, cached, that the hub takes and the cloud answers
  // with `reply`: the trigger to hand the update.
  KVXSmartTrigger cachedTriggerUpdated(Reply reply) {
    hubAnswers({Kind::NOTIFY_SUCESSS});
    dataCache().setSmartTriggerList({triggerT1()});
    auto given = trigger();
    given.uuid = "t1";
    cloud.reply("POST", "/partner/smarttrigger/update", std::move(reply));
    return given;
  }
  // What the changes work on: hubA and dev-1, smart s1 with trigger t1 and,
  // when `cmdCached`, command c1.
  void cacheChangeRecords(const KVXSmart& smart, bool cmdCached) {
    dataCache().setAllDevices({device("hubA", std::nullopt, 1), device("dev-1", "hubA", 5)});
    dataCache().setSmartList({smart});
    dataCache().setSmartCmdList(cmdCached ? std::vector<KVXSmartCmd>{commandC1()} : std::vector<KVXSmartCmd>{});
    dataCache().setSmartTriggerList({triggerT1()});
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
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            "0a0b04000000001234"
            "0f040a0b0c0d"
            "50020007");
  EXPECT_TRUE(pumpUntil([&] { return out->calls > 0; }));
  EXPECT_TRUE(out->success);
  EXPECT_FALSE(out->error);

  // Any other kind is a failure without error.
  hubAnswers({Kind::NOTIFY_ERROR});
  auto refused = announce(dataCache().smartList()[1]);
  const auto second = commands(2);
  EXPECT_EQ(bytesToHexString(second[1].payload),
            "0a0b04000000001235"
            "0f040a0b0c0d");  // no smid, no block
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
  cloudSettled(cloud);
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
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            "0a0b04000000001234"
            "0f040a0b0c0d"
            "50020007");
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
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"smartId", "s1"},
                                                        {"devId", "dev-1"},
                                                        {"cfm", 0},
                                                        {"elm", 1},
                                                        {"condition", 2},
                                                        {"value", {1, 255}},
                                                        {"mix", 0x50003},
                                                        {"type", 0},
                                                        {"locId", "L"}}));
  // (The cache announces a trigger list change twice: the smarts' views, then the list.)
  EXPECT_EQ(notes.take(),
            (std::vector<std::string>{"LIST_SMART_TRIGGER_UPDATED", "LIST_SMART_TRIGGER_UPDATED", "completion"}));
  EXPECT_EQ(dataCache().smartTriggerList().size(), 1u);

  // The hub says no: the cloud's trigger with the error.
  hubAnswers({Kind::NOTIFY_ERROR});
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
  wide.elm = 70000;
  auto rootless = trigger("dev-lost");
  struct Case {
    std::string smart;
    KVXSmartTrigger trigger;
    std::string message;
    KVXErrorCode code;
  };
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
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->description(), c.message);
    EXPECT_EQ(error->errorCode(), c.code);
  }
  // From events: the device is looked up first; no eid gives no mix.
  std::optional<KVXError> error;
  service->addSmartTrigger("s9", KVXAutomationEventType::Notification, {}, "dev-9", 1, "L", std::nullopt, std::nullopt,
                           KVXSmartTriggerType::OWNER, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "Cannot find root device");
  service->addSmartTrigger("s1", KVXAutomationEventType::Notification, {}, "hubN", 1, "L", std::nullopt, std::nullopt,
                           KVXSmartTriggerType::OWNER, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->errorCode(), KVXErrorCode::bindSmartTriggerFailed);
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0u);

  // A root the cache lacks fails the bind after the cloud add: the cloud's trigger and the error.
  cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t2"})"});
  std::optional<KVXSmartTrigger> added;
  error.reset();
  service->addSmartTrigger("s1", rootless, [&](auto t, auto e) {
    added = t;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(added->uuid, "t2");
  EXPECT_EQ(error->description(), "Cannot find root device");
  EXPECT_EQ(error->errorCode(), KVXErrorCode::deviceNotFoundOrDeleted);
  settle();
  queue->advance(std::chrono::seconds(5));
  settle();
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
  EXPECT_EQ(sent[0].topic, topic("dev/L//cmd"));
  settle();
  queue->advance(4999ms);
  EXPECT_EQ(calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error->description(), "Timeout for request status");
  EXPECT_EQ(error->errorCode(), KVXErrorCode::bindSmartCmdFailed);
}

// A sign-out (also the one before another user's sign-in) while the hub has
// the new trigger ends the session it was made in: the completion hands the
// app no record of the user who left, only the error.
TEST_F(SmartHubTest, AddTriggerAfterTheSessionEndedHandsNoRecord) {
  hubAnswers({});
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "session ended" : "same session");
    cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t4"})"});
    int calls = 0;
    std::optional<KVXSmartTrigger> added;
    std::optional<KVXError> error;
    service->addSmartTrigger("s1", trigger(), [&](auto t, auto e) {
      added = t;
      error = e;
      ++calls;
    });
    commands(ended ? 2 : 1);
    if (ended) restRouter.dropEarlierAnswers();
    settle();
    queue->advance(5s);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(added.has_value(), !ended);
    EXPECT_EQ(error->kind(), ended ? KVXError::Kind::unAuthenticated : KVXError::Kind::custom);
  }
}

// The app replaces the service while an update waits on the hub: the update
// ends once, with the error of a service that is gone.
TEST_F(SmartHubTest, UpdateTriggerWhoseServiceGoesEndsOnce) {
  hubAnswers({});
  auto given = trigger();
  given.uuid = "t1";
  int calls = 0;
  std::optional<KVXError> error;
  service->updateSmartTrigger(dataCache().smartList()[0], given, [&](auto, auto e) {
    error = e;
    ++calls;
  });
  commands(1);
  service.reset();
  settle();
  queue->advance(30s);
  settle();
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(error->description(), "The library instance of this service is gone");
  cloudSettled(cloud);
  EXPECT_TRUE(cloud.requestsTo("/partner/smarttrigger/update").empty());
}

TEST_F(SmartHubTest, UpdateTriggerUnbindsUpdatesAndBindsAgain) {
  const auto given = cachedTriggerUpdated(Reply{500, "{}"});
  std::optional<KVXSmartTrigger> returned;
  std::optional<KVXError> error;
  const KVXSmart smart = dataCache().smartList()[0];
  service->updateSmartTrigger(smart, given, [&](auto t, auto e) {
    returned = t;
    error = e;
  });
  // The unbind, then after the failed update the trigger bound back as it was.
  const auto sent = commands(2);
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            "0a0b070000"
            "00001235"
            "0f040a0b0c0d"
            "520400070005");
  EXPECT_EQ(bytesToHexString(sent[1].payload), bindBytes("1236"));
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(returned->uuid, "t1");
  EXPECT_EQ(error->description(), "Bad request");
  ASSERT_EQ(dataCache().smartTriggerList().size(), 1u);
  EXPECT_EQ(dataCache().smartTriggerList()[0].mix, 0x50003);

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
  EXPECT_EQ(dataCache().smartTriggerList()[0].mix, 0x50004);
  EXPECT_EQ(dataCache().smartTriggerList()[0].cfm, 1);
  EXPECT_EQ(hub.commands().size(), 4u);

  // Refused before the hub loses anything.
  KVXSmart noUuid = smart;
  noUuid.uuid.reset();
  service->updateSmartTrigger(noUuid, given, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "cannot get smartId for update trigger");
  auto noDevice = given;
  noDevice.devID = "dev-9";
  service->updateSmartTrigger(smart, noDevice, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "something wrong. please try again later");
  queue->runReady();
  EXPECT_EQ(hub.commands().size(), 4u);
}

// An update whose bind frame would not name the trigger on the hub (a smart
// the cache does not hold, given without smid, type or subType; a device
// without eid; a
// trigger without condition or cfm) is refused before the hub loses the
// trigger or the cloud moves it: else the cloud would hold a trigger the hub
// never bound, and the caller hear of success.
TEST_F(SmartHubTest, AnUpdateWhoseFrameWouldNotNameTheTriggerIsRefusedBeforeAnything) {
  hubAnswers({Kind::NOTIFY_SUCESSS});
  cloud.reply("POST", "/partner/smarttrigger/update", Reply{200, R"({"uuid":"t1","mix":327684,"cfm":1})"});
  const KVXSmart full = dataCache().smartList()[0];
  const auto without = [&](auto field) {
    KVXSmart s = full;
    s.uuid = "s-not-cached";
    s.*field = std::nullopt;
    return s;
  };
  auto onHubWithoutEid = triggerT1();
  onHubWithoutEid.devID = "hubN";
  auto noCfm = triggerT1();
  noCfm.cfm.reset();
  auto noCondition = triggerT1();
  noCondition.condition.reset();
  struct Case {
    const char* name;
    KVXSmart smart;
    KVXSmartTrigger trigger;
  };
  const std::vector<Case> cases{
      {"a smart known by its uuid alone", KVXSmart{.uuid = "s-not-cached"}, triggerT1()},
      {"a smart without smid", without(&KVXSmart::smid), triggerT1()},
      {"a smart without type", without(&KVXSmart::type), triggerT1()},
      {"a smart without subType", without(&KVXSmart::subType), triggerT1()},
      {"a device without eid", full, onHubWithoutEid},
      {"a trigger without cfm", full, noCfm},
      {"a trigger without condition", full, noCondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // (Shared: an update that went ahead completes after this case.)
    struct Outcome {
      int calls = 0;
      std::optional<KVXSmartTrigger> returned;
      std::optional<KVXError> error;
    };
    auto out = std::make_shared<Outcome>();
    service->updateSmartTrigger(c.smart, c.trigger, [out](auto t, auto e) {
      out->returned = t;
      out->error = e;
      ++out->calls;
    });
    EXPECT_EQ(out->calls, 1);
    EXPECT_FALSE(out->returned);
    const auto error = out->error.value_or(KVXError::custom("none", KVXErrorCode::unknow));
    // The update's own refusal, not the add's bind failure.
    EXPECT_EQ(error.description(), "something wrong. please try again later");
    EXPECT_EQ(error.errorCode(), KVXErrorCode::unknow);
  }
  // The hub holds the trigger under the smart its cached record names: one
  // the cache lacks gives no keys to take it off there.
  auto elsewhere = triggerT1();
  elsewhere.smartID = "s-not-cached";
  dataCache().setSmartTriggerList({elsewhere});
  std::optional<KVXError> refused;
  service->updateSmartTrigger(full, triggerT1(), [&](auto, auto e) { refused = e; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->description(), "something wrong. please try again later");
  EXPECT_EQ(refused->errorCode(), KVXErrorCode::unknow);
  settle();
  EXPECT_TRUE(hub.commands().empty());
  cloudSettled(cloud);
  EXPECT_TRUE(cloud.requestsTo("/partner/smarttrigger/update").empty());
}

// A smart named by its uuid alone is updated under the keys the cache holds
// of it: the bind frame is the one the whole smart gives.
TEST_F(SmartHubTest, ASmartNamedByItsUuidAloneIsUpdatedUnderItsCachedKeys) {
  const auto given = cachedTriggerUpdated(Reply{200, R"({"uuid":"t1","mix":327684,"cfm":1})"});
  std::optional<KVXError> error;
  int calls = 0;
  service->updateSmartTrigger(KVXSmart{.uuid = dataCache().smartList()[0].uuid}, given, [&](auto, auto e) {
    error = e;
    ++calls;
  });
  EXPECT_TRUE(pumpUntil([&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(error);
  // The bind frame is made (and numbered) before the unbind goes.
  const auto sent = commands(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bytesToHexString(sent[1].payload), bindBytes("1234"));
}

// An update that moves a trigger to another smart takes it off the hub where
// it is bound, under its cached record's smart, and binds it under the new
// one; refused, it binds the cached record back where it was.
TEST_F(SmartHubTest, AnUpdateMovingATriggerUnbindsItWhereItIsBound) {
  hubAnswers({Kind::NOTIFY_SUCESSS});
  const KVXSmart s1 = dataCache().smartList()[0];
  const KVXSmart s2{.smid = 9, .locID = "L", .subType = 65, .type = 2, .uuid = "s2"};
  dataCache().setSmartList({s1, s2});
  dataCache().setSmartTriggerList({triggerT1()});
  auto moved = triggerT1();
  moved.smartID = "s2";
  const auto underS2 = [](std::string frame) { return frame.replace(frame.find("5a1000000007"), 12, "5a1000000009"); };
  for (const bool cloudTakesIt : {true, false}) {
    SCOPED_TRACE(cloudTakesIt ? "taken" : "refused");
    cloud.reply("POST", "/partner/smarttrigger/update",
                cloudTakesIt ? Reply{200, R"({"uuid":"t1","smartId":"s2","mix":327684,"cfm":1})"} : Reply{500, "{}"});
    const std::size_t before = hub.commands().size();
    std::optional<KVXError> error;
    int calls = 0;
    service->updateSmartTrigger(s2, moved, [&](auto, auto e) {
      error = e;
      ++calls;
    });
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    EXPECT_EQ(error.has_value(), !cloudTakesIt);
    const auto sent = commands(before + 2);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(bytesToHexString(sent[before].payload).substr(18), "0f040a0b0c0d520400070005") << "unbound under s1";
    const auto bound = bytesToHexString(sent[before + 1].payload);
    const auto tId = bound.substr(14, 4);
    EXPECT_EQ(bound, cloudTakesIt ? underS2(bindBytes(tId)) : bindBytes(tId));
    if (cloudTakesIt) dataCache().setSmartTriggerList({triggerT1()});
  }
}

// A refused update gives the hub back what the cached records ask under the
// key it unbound (the smart and the trigger's device): the trigger's own
// record, else another of that smart on that device, never the values the
// cloud did not take, and nothing where the cache holds nothing there.
TEST_F(SmartHubTest, ARefusedTriggerUpdateBindsBackOnlyWhatTheCacheHoldsUnderItsKey) {
  hubAnswers({Kind::NOTIFY_SUCESSS});
  cloud.reply("POST", "/partner/smarttrigger/update", Reply{500, "{}"});
  const KVXSmart smart = dataCache().smartList()[0];
  auto given = triggerT1();
  given.value = std::vector<std::int64_t>{0};
  const auto record = [](std::string uuid, std::string smartId, std::string device, std::int64_t value) {
    auto t = trigger(std::move(device));
    t.uuid = std::move(uuid);
    t.smartID = std::move(smartId);
    if (value != 1) t.value = std::vector<std::int64_t>{value};
    return t;
  };
  struct Case {
    const char* name;
    std::vector<KVXSmartTrigger> cached;
    bool boundBack;  // with the values of trigger(), those of t1 as cached
  };
  const std::vector<Case> cases{
      {"its own record", {record("t1", "s1", "dev-1", 1)}, true},
      {"its own record before another", {record("t2", "s1", "dev-1", 7), record("t1", "s1", "dev-1", 1)}, true},
      {"another record of the smart on the device", {record("t2", "s1", "dev-1", 1)}, true},
      {"its own record on another device", {record("t1", "s1", "dev-3", 1)}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dataCache().setSmartTriggerList(c.cached);
    const std::size_t before = hub.commands().size();
    std::optional<KVXError> error;
    service->updateSmartTrigger(smart, given, [&](auto, auto e) { error = e; });
    ASSERT_TRUE(pumpUntil([&] { return error.has_value(); }));
    // A later frame marks the end of what the update sent.
    announce(smart);
    ASSERT_TRUE(pumpUntil([&] {
      const auto all = hub.commands();
      return all.size() > before && all.back().payload[2] == 0x04;
    }));
    const auto sent = hub.commands();
    ASSERT_EQ(sent.size(), before + (c.boundBack ? 3 : 2)) << "the unbind, the trigger bound back or not, the marker";
    EXPECT_EQ(bytesToHexString(sent[before].payload).substr(18), "0f040a0b0c0d520400070005") << "the unbind";
    if (c.boundBack) {
      const auto bound = bytesToHexString(sent[before + 1].payload);
      EXPECT_EQ(bound, bindBytes(bound.substr(14, 4)));
    }
    EXPECT_EQ(dataCache().smartTriggerList().size(), c.cached.size());
  }
}

// ---- commands ----

TEST_F(SmartHubTest, CommandsGoToTheHubFirstAndBackWhenTheCloudFails) {
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  cloud.reply("POST", "/partner/smartcmd/add",
              Reply{200, R"({"uuid":"c1","smartId":"s1","targetId":"dev-1","cmds":{"1":{"cmd":[1,1]}}})"});
  std::optional<KVXSmartCmd> added;
  service->addSmartCmd("s1", "dev-1", std::vector<std::string>{"1"}, onValue(), [&](auto c, auto e) {
    EXPECT_FALSE(e);
    added = c;
  });
  auto sent = commands(1);
  EXPECT_EQ(sent[0].topic, topic("dev/L/1/cmd"));
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            "0a0b0e000000001234"
            "0f040a0b0c0d"
            "540c000700050001000000000001"
            "860a00010001000000000001");
  EXPECT_TRUE(pumpUntil([&] { return added.has_value(); }));
  EXPECT_EQ(added->uuid, "c1");
  EXPECT_EQ(cloud.lastRequest().json(), (nlohmann::json{{"smartId", "s1"},
                                                        {"targetId", "dev-1"},
                                                        {"target", 1},
                                                        {"filter", 0},
                                                        {"cfm", 0},
                                                        {"type", 0},
                                                        {"cmds", {{"1", {{"cmd", {1, 1}}}}}}}));
  ASSERT_EQ(dataCache().smartCmdList().size(), 1u);

  // A cloud failure after the bind: the hub drops the new command, the caller gets the cloud's error.
  cloud.reply("POST", "/partner/smartcmd/add", Reply{500, "{}"});
  std::optional<KVXError> error;
  service->addSmartCmd("s1", "dev-3", cmdsAt("4"), [&](auto, auto e) { error = e; });
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(error->description(), "Bad request");
  sent = commands(3);
  EXPECT_EQ(sent[1].topic, topic("dev/L//cmd"));
  EXPECT_EQ(bytesToHexString(sent[2].payload),
            "0a0b0f000000001236"
            "0f040a0b0c0d"
            "520400070009");

  // A new element for a commanded device updates its record: unbind the
  // cached record, bind the merged one, then the cloud.
  cloud.reply("POST", "/partner/smartcmd/update", Reply{200, R"({"uuid":"c1","smartId":"s1","targetId":"dev-1"})"});
  std::optional<KVXSmartCmd> updated;
  service->addSmartCmd("s1", "dev-1", cmdsAt("2"), [&](auto c, auto e) {
    EXPECT_FALSE(e);
    updated = c;
  });
  EXPECT_TRUE(pumpUntil([&] { return updated.has_value(); }));
  sent = commands(5);
  EXPECT_EQ(sent[3].payload[2], 0x0f);
  EXPECT_EQ(sent[4].payload[2], 0x0e);
  EXPECT_EQ(cloud.lastRequest().json(),
            (nlohmann::json{{"uuid", "c1"},
                            {"smartId", "s1"},
                            {"targetId", "dev-1"},
                            {"filter", 0},
                            {"cfm", 0},
                            {"cmds", {{"1", {{"cmd", {1, 1}}}}, {"2", {{"cmd", {1, 1}}}}}}}));

  // Delete: unbind, then the cloud; the cache announces the change twice.
  cloud.reply("POST", "/partner/smartcmd/delete", Reply{200, R"({"uuid":"c1"})"});
  notes.take();
  std::optional<KVXSmartCmd> deleted;
  service->deleteSmartCmd("c1", [&](auto c, auto e) {
    EXPECT_FALSE(e);
    deleted = c;
  });
  EXPECT_TRUE(pumpUntil([&] { return deleted.has_value(); }));
  EXPECT_EQ(commands(6)[5].payload[2], 0x0f);
  EXPECT_TRUE(dataCache().smartCmdList().empty());
  EXPECT_EQ(notes.count(KVXNotificationEvent::LIST_SMART_CMD_UPDATED), 2u);
}

TEST_F(SmartHubTest, CommandFailuresBeforeTheCloud) {
  hubAnswers({Kind::NOTIFY_ERROR});
  std::optional<KVXError> error;
  service->addSmartCmd("s1", "dev-1", cmdsAt("1"), [&](auto c, auto e) {
    EXPECT_FALSE(c);
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(error->description(), "something wrong. please try again later");
  EXPECT_EQ(error->errorCode(), KVXErrorCode::unknow);

  struct Case {
    std::function<void(dizodi::SmartCmdCompletion)> call;
    std::string message;
    KVXErrorCode code;
  };
  KVXSmartCmd noUuid;
  noUuid.targetID = "dev-1";
  noUuid.cmds = cmdsAt("1");
  KVXSmartCmd wide = noUuid;
  wide.uuid = "c9";
  wide.cmds = cmdsAt("70000");
  const std::vector<Case> cases{
      {[&](auto c) { service->addSmartCmd("s9", "dev-1", cmdsAt("1"), c); }, "Cannot find smart", KVXErrorCode::unknow},
      {[&](auto c) { service->addSmartCmd("s1", "dev-9", cmdsAt("1"), c); }, "Device not found",
       KVXErrorCode::deviceNotFoundOrDeleted},
      {[&](auto c) { service->updateSmartCmd("s1", noUuid, c); }, "Cannot find root device",
       KVXErrorCode::deviceNotFoundOrDeleted},
      {[&](auto c) { service->updateSmartCmd("s1", wide, c); }, "something wrong. please try again later",
       KVXErrorCode::bindSmartCmdFailed},
      {[&](auto c) { service->deleteSmartCmd("c9", c); }, "something wrong. please try again later",
       KVXErrorCode::unknow},
      {[&](auto c) { service->addSmartCmd("s1", "dev-lost", cmdsAt("1"), c); }, "Cannot find root device",
       KVXErrorCode::bindSmartCmdFailed},
  };
  for (const auto& c : cases) {
    error.reset();
    c.call([&](auto, auto e) { error = e; });
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->description(), c.message);
    EXPECT_EQ(error->errorCode(), c.code);
  }
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0u);
  EXPECT_EQ(hub.commands().size(), 1u);
}

// ---- trigger mode and activation ----

TEST_F(SmartHubTest, SetAndGetTriggerMode) {
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  std::optional<bool> set;
  service->setSmartTriggerMode("s1", false, 30, [&](auto ok, auto e) {
    EXPECT_FALSE(e);
    set = ok;
  });
  EXPECT_TRUE(pumpUntil([&] { return set.has_value(); }));
  EXPECT_TRUE(*set);
  auto sent = commands(1);
  EXPECT_EQ(sent[0].topic, topic("loc/L/49152/cmd"));
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            "0a0b080102"
            "00001234"
            "0f040a0b0c0d"
            "50020007"
            "0502001e");

  // A schedule smart without smid and location: the selected location's topic.
  dataCache().setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, "SEL")});
  dataCache().setSelectedLocation(dataCache().locationList()[0]);
  auto smarts = dataCache().smartList().toVector();
  smarts.push_back(KVXSmart{.type = 1, .uuid = "sched"});
  dataCache().setSmartList(smarts);
  set.reset();
  service->setSmartTriggerMode("sched", true, std::nullopt, [&](auto ok, auto) { set = ok; });
  EXPECT_TRUE(pumpUntil([&] { return set.has_value(); }));
  sent = commands(2);
  EXPECT_EQ(sent[1].topic, topic("loc/SEL/49152/cmd"));
  EXPECT_EQ(bytesToHexString(sent[1].payload),
            "0a0b080200"
            "00001235"
            "0f040a0b0c0d"
            "05020000");

  // Get: a block of 6 bytes is no answer; a whole block is, whatever its kind.
  hub.setScript([this](const MqttMessage& command, const KVXIotMessage&) {
    return std::vector<HubReply>{
        {hub.userNotifyTopic(), hub.replyFrame(command.payload, Kind::NOTIFY_SUCESSS, {0x48, 6, 0, 5, 0, 2, 0, 9})},
        {hub.userNotifyTopic(),
         hub.replyFrame(command.payload, Kind::NOTIFY_ERROR, {0x48, 8, 0, 5, 0, 0, 0, 0x3c, 0, 1})}};
  });
  std::optional<KVXSmartTriggerMode> mode;
  service->getSmartTriggerMode("s1", [&](auto m, auto e) {
    EXPECT_FALSE(e);
    mode = m;
  });
  EXPECT_TRUE(pumpUntil([&] { return mode.has_value(); }));
  EXPECT_EQ(mode->isEnable, true);
  EXPECT_EQ(mode->disableMinutes, 60);
  EXPECT_EQ(bytesToHexString(commands(3)[2].payload),
            "0a0bff000000001236"
            "0f040a0b0c0d"
            "50020007");
}

TEST_F(SmartHubTest, TriggerModeFailures) {
  std::optional<bool> set;
  std::optional<KVXError> error;
  service->setSmartTriggerMode("s9", true, 1, [&](auto ok, auto e) {
    set = ok;
    error = e;
  });
  EXPECT_FALSE(set);
  EXPECT_EQ(error->description(), "Cannot find smart with uuid: s9");
  service->setSmartTriggerMode("s-no-loc", true, 1, [&](auto ok, auto e) {
    set = ok;
    error = e;
  });
  EXPECT_EQ(set, false);
  EXPECT_EQ(error->description(), "Cannot find locationId");
  EXPECT_EQ(error->errorCode(), KVXErrorCode::bindSmartCmdFailed);
  service->setSmartTriggerMode("s1", true, 65536, [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "something wrong. please try again later");
  EXPECT_EQ(error->errorCode(), KVXErrorCode::bindSmartCmdFailed);
  settle();
  queue->advance(std::chrono::seconds(5));
  settle();
  EXPECT_TRUE(hub.commands().empty());

  // Silence ends a get at exactly 5 s.
  hubAnswers({});
  int calls = 0;
  service->getSmartTriggerMode("s1", [&](auto m, auto e) {
    EXPECT_FALSE(m);
    error = e;
    ++calls;
  });
  commands(1);
  settle();
  queue->advance(4999ms);
  EXPECT_EQ(calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(error->description(), "Timeout for request status");
}

TEST_F(SmartHubTest, TwoExchangesAtOnceEachTakeTheirOwnAnswer) {
  // The hub refuses the first command and accepts the second; both are sent
  // before either answer arrives.
  auto seen = std::make_shared<int>(0);
  hub.setScript([this, seen](const MqttMessage& command, const KVXIotMessage&) {
    const auto kind = (*seen)++ == 0 ? Kind::NOTIFY_ERROR : Kind::NOTIFY_SUCESSS;
    return std::vector<HubReply>{{hub.userNotifyTopic(), hub.replyFrame(command.payload, kind)}};
  });
  std::vector<std::string> log;
  auto outcome = [&](std::string name) {
    return [&log, name](std::optional<bool> ok, auto) { log.push_back(name + (ok == true ? " ok" : " refused")); };
  };
  service->setSmartTriggerMode("s1", true, 5, outcome("first"));
  service->setSmartTriggerMode("s1", false, 5, outcome("second"));
  EXPECT_TRUE(pumpUntil([&] { return log.size() == 2; }));
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"first refused", "second ok"}));
  settle();
  queue->advance(5000ms);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(SmartHubTest, ActivationGoesToTheSelectedLocationOverMqtt) {
  // The selected location, whatever location the smart names: a smart of
  // another home is not run on that home's hub.
  dataCache().setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, "L")});
  dataCache().setSelectedLocation(dataCache().locationList()[0]);
  auto elsewhere = dataCache().smartList()[0];
  elsewhere.locID = "M";
  int calls = 0;
  service->activeSmart(elsewhere, [&](auto done, auto e) {
    EXPECT_TRUE(done);
    EXPECT_FALSE(e);
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  auto sent = commands(1);
  EXPECT_EQ(sent[0].topic, topic("loc/L/49152/cmd"));
  EXPECT_EQ(bytesToHexString(sent[0].payload),
            "0a0b01000000001234"
            "0f040a0b0c0d"
            "50020007");

  // Without a selected location nothing is sent, also for a smart that
  // names one.
  std::optional<KVXError> error;
  dataCache().setSelectedLocation(nullptr);
  service->activeSmart(dataCache().smartList()[0], [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->description(), "Cannot find locationId");
  settle();
  EXPECT_EQ(hub.commands().size(), 1u);
  dataCache().setSelectedLocation(dataCache().locationList()[0]);
  signedIn = [] { return false; };
  service->activeSmart(dataCache().smartList()[0], [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->kind(), KVXError::Kind::unAuthenticated);
}

// ---- the flows ----

class SmartFlowTest : public SmartHubTest {
 protected:
  SmartFlowTest() {
    dataCache().setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt, "L")});
    dataCache().setSelectedLocation(dataCache().locationList()[0]);
  }
  // The cloud makes smart s2, its trigger t2 and its command c2.
  void cloudMakesSmartS2() {
    cloud.reply("POST", "/partner/smart/add",
                Reply{200, R"({"uuid":"s2","smid":9,"locId":"L","type":2,"subType":65})"});
    cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t2","devId":"dev-1"})"});
    cloud.reply("POST", "/partner/smartcmd/add", Reply{200, R"({"uuid":"c2","smartId":"s2","targetId":"dev-1"})"});
  }
  // A trigger on dev-1's element 1, and a command turning it on.
  static KVXSmartTrigger dev1Trigger() {
    KVXSmartTrigger trigger;
    trigger.devID = "dev-1";
    trigger.elm = 1;
    trigger.locID = "L";
    return trigger;
  }
  static KVXSmartCmd dev1Command() {
    KVXSmartCmd command;
    command.targetID = "dev-1";
    command.cmds = cmdsAt("1");
    return command;
  }
  // Automation a1: dev-1's element 1 turned on starts it.
  static KVXAutomation dev1TurnedOn() {
    KVXAutomation automation;
    automation.uuid = "a1";
    automation.event = 1;
    automation.deviceID = "dev-1";
    automation.element = 1;
    automation.val1 = 2;  // On
    return automation;
  }
  static KVXScenarioTarget dev1Element1() {
    KVXScenarioTarget target;
    target.id = "dev-1";
    target.elements = std::vector<std::int64_t>{1};
    return target;
  }
  // A command that turns its targets on.
  static KVXCmd onCommand(std::vector<KVXScenarioTarget> targets) {
    KVXCmd cmd;
    cmd.id = "x";
    cmd.value = KVXScenarioCmdValue{};
    cmd.value->setCmdType(KVXSmartCmdType::onOff{true});
    cmd.targets = std::map<std::string, std::vector<KVXScenarioTarget>>{{"t", std::move(targets)}};
    return cmd;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::shared_ptr<KVXAutomationServices> automations;
  std::shared_ptr<Service> flows =
      std::make_shared<Service>(context(), KVXSmartServices::Neighbours{{}, {}, [this] { return automations; }});
};

TEST_F(SmartFlowTest, AddSmartAutomationEndToEnd) {
  hubAnswers({Kind::NOTIFY_SUCESSS});
  cloudMakesSmartS2();
  const KVXSmartTrigger trigger = dev1Trigger();
  const KVXSmartCmd command = dev1Command();
  std::vector<std::string> log;
  flows->addSmartAutomation(
      std::nullopt, KVXSmartAutomationType::TYPE_NOTIFICATION, {trigger}, {command},
      [&](auto s, auto) {
        log.push_back("init " + s->uuid.value_or("-") + " cached " + std::to_string(dataCache().smartList().size()));
      },
      [&](auto t, auto e) {
        log.push_back("trigger " + (t ? t->uuid.value_or("-") : "none") +
                      (e ? " " + e->description() + std::to_string(static_cast<int>(e->errorCode())) : ""));
      },
      [&](auto i, auto c, auto e) {
        log.push_back("cmd " + std::to_string(i) + " " + (c ? c->uuid.value_or("-") : "none") + (e ? " error" : ""));
      },
      [&](auto s, auto e) { log.push_back("done " + s->uuid.value_or("-") + (e ? " error" : "")); });
  EXPECT_TRUE(pumpUntil([&] { return log.size() == 5; }));
  EXPECT_EQ(log, (std::vector<std::string>{"init s2 cached 3", "trigger t2", "cmd 0 c2", "cmd 1 none", "done s2"}));
  EXPECT_EQ(cloud.requests()[0].json(),
            (nlohmann::json{{"label", "Automation"}, {"locId", "L"}, {"type", 2}, {"subType", 65}}));
  EXPECT_EQ(hub.commands().size(), 2u);  // the trigger's bind, the command's bind

  // Then its trigger mode, and its deletion.
  std::optional<bool> set;
  flows->setSmartTriggerMode("s2", true, 5, [&](auto ok, auto) { set = ok; });
  EXPECT_TRUE(pumpUntil([&] { return set.has_value(); }));
  EXPECT_TRUE(*set);
  cloud.reply("POST", "/partner/smart/delete", Reply{200, R"({"uuid":"s2"})"});
  bool deleted = false;
  flows->deleteSmart("s2", [&](auto, auto e) { deleted = !e; });
  EXPECT_TRUE(pumpUntil([&] { return deleted; }));
  const auto sent = commands(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].topic, topic("loc/L/49152/cmd"));
}

// A smart automation whose user signed out while a command waited on the hub
// ends with no smart for the caller: what it made belongs to the user who
// left, also where the steps after the sign-out end one by one and the chain
// itself would end without an error. In the same session the smart comes.
TEST_F(SmartFlowTest, AddSmartAutomationEndedWithTheSessionHandsNoSmart) {
  cloudMakesSmartS2();
  const KVXSmartTrigger trigger = dev1Trigger();
  const KVXSmartCmd command = dev1Command();
  const auto devices = dataCache().allDevices();
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the next user signed in" : "the same session");
    restContext.token = "A";
    dataCache().setAllDevices(devices);
    const std::size_t before = hub.commands().size();
    hubAnswersAllBut(ended ? 2 : 0);  // the trigger's bind, then the command's
    int calls = 0;
    std::optional<KVXSmart> made;
    std::optional<KVXError> error;
    flows->addSmartAutomation(std::nullopt, KVXSmartAutomationType::TYPE_NOTIFICATION, {trigger}, {command}, nullptr,
                              nullptr, nullptr, [&](auto s, auto e) {
                                made = s;
                                error = e;
                                ++calls;
                              });
    if (ended) {
      const auto last = commands(before + 2).back();
      signOut("B");
      dataCache().setAllDevices(devices);
      hubAnswer(last, Kind::NOTIFY_SUCESSS);
    }
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    settleAll(cloud);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(made.has_value(), !ended);
    if (ended) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), KVXError::Kind::unAuthenticated);
    } else {
      EXPECT_FALSE(error) << error->description();
    }
  }
}

TEST_F(SmartFlowTest, AddSmartAutomationReportsAndStops) {
  // No location selected: at once.
  dataCache().setSelectedLocation(nullptr);
  std::optional<KVXError> error;
  flows->addSmartAutomation(std::nullopt, KVXSmartAutomationType::TYPE_MIX_OR, {}, {}, nullptr, nullptr, nullptr,
                            [&](auto, auto e) { error = e; });
  EXPECT_EQ(error->errorCode(), KVXErrorCode::locationNotFoundOrDeleted);
  dataCache().setSelectedLocation(dataCache().locationList()[0]);

  // Two triggers, the first without devID: the chain stops after its handler.
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s3","smid":3})"});
  KVXSmartTrigger noDevice;
  std::vector<std::string> log;
  flows->addSmartAutomation(
      "T", KVXSmartAutomationType::TYPE_MIX_OR, {noDevice, noDevice}, {}, nullptr,
      [&](auto t, auto e) { log.push_back(std::string("trigger ") + (t ? "some" : "none") + (e ? " error" : "")); },
      nullptr, [&](auto s, auto e) { log.push_back("done " + s->uuid.value_or("-") + " " + e->description()); });
  EXPECT_TRUE(pumpUntil([&] { return log.size() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"trigger none", "done s3 Target Info is invalid"}));

  // No triggers goes on to the commands; an invalid command stops the batch.
  log.clear();
  KVXSmartCmd invalid;
  flows->addSmartAutomation(
      "T", KVXSmartAutomationType::TYPE_MIX_OR, {}, {invalid}, nullptr, nullptr,
      [&](auto i, auto, auto e) { log.push_back("cmd " + std::to_string(i) + " " + e->description()); },
      [&](auto, auto e) { log.push_back("done " + e->description()); });
  EXPECT_TRUE(pumpUntil([&] { return log.size() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"cmd 0 Target Info is invalid", "done Target Info is invalid"}));
}

TEST_F(SmartFlowTest, AddSmartAutomationWhoseServiceGoesEndsOnce) {
  // The service goes while the smart is being created: the chain stops at its
  // next trigger or command, and the caller hears of it once.
  KVXSmartTrigger trigger;
  trigger.devID = "dev-1";
  KVXSmartCmd command;
  command.targetID = "dev-1";
  command.cmds = cmdsAt("1");
  struct Case {
    const char* name;
    std::vector<KVXSmartTrigger> triggers;
    std::vector<KVXSmartCmd> commands;
  };
  for (const auto& c : {Case{"at a trigger", {trigger}, {command}}, Case{"at a command", {}, {command}}}) {
    SCOPED_TRACE(c.name);
    cloud.clearRequests();
    cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s4","smid":4,"locId":"L","type":2})"});
    auto service = std::make_shared<Service>(context(), KVXSmartServices::Neighbours{});
    int calls = 0;
    std::optional<KVXError> error;
    service->addSmartAutomation("T", KVXSmartAutomationType::TYPE_MIX_OR, c.triggers, c.commands, nullptr, nullptr,
                                nullptr, [&](auto, auto e) {
                                  error = e;
                                  ++calls;
                                });
    service.reset();
    EXPECT_TRUE(pumpUntil([&] { return calls > 0; }));
    settle();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The library instance of this service is gone");
    cloudSettled(cloud);
    EXPECT_EQ(cloud.requestCount(), 1u);  // the smart's creation only
  }
}

TEST_F(SmartFlowTest, AddSmartAutomationTriggerEventFollowsTheAutomationType) {
  std::vector<std::string> log;
  auto run = [&](KVXSmartAutomationType type, std::vector<KVXSmartTrigger> triggers) {
    flows->addSmartAutomation(
        "T", type, std::move(triggers), {}, [&](auto, auto) { log.push_back("init"); },
        [&](auto t, auto e) { log.push_back(std::string("trigger ") + (t ? "some" : "none") + (e ? " error" : "")); },
        nullptr, [&](auto s, auto e) { log.push_back("done " + s->uuid.value_or("-") + (e ? " error" : "")); });
  };
  // The automation type picks the triggers' event: its time setting kind shows it.
  struct Case {
    KVXSmartAutomationType type;
    std::int64_t subType;
    std::int64_t timeKind;
  };
  for (const auto& c : {Case{KVXSmartAutomationType::TYPE_NOTIFICATION, 65, 1},   // minimum time
                        Case{KVXSmartAutomationType::TYPE_SELF_REVERSE, 70, 3},   // waiting time
                        Case{KVXSmartAutomationType::TYPE_STAIR_SWITCH, 64, 2}})  // reverse time
  {
    SCOPED_TRACE(c.subType);
    hubAnswers({Kind::NOTIFY_SUCESSS});
    cloud.clearRequests();
    cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s8","smid":8,"locId":"L","type":2})"});
    cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t8","devId":"dev-1"})"});
    KVXSmartTrigger timed = trigger();
    timed.timeCFG = std::vector<std::int64_t>{0, 10};
    log.clear();
    run(c.type, {timed, timed});
    EXPECT_TRUE(pumpUntil([&] { return log.size() == 4; }));
    EXPECT_EQ(log, (std::vector<std::string>{"init", "trigger some", "trigger some", "done s8"}));
    ASSERT_EQ(cloud.requests().size(), 3u);
    EXPECT_EQ(cloud.requests()[0].json()["subType"], c.subType);
    for (std::size_t i : {1u, 2u}) {
      EXPECT_EQ(cloud.requests()[i].json()["timeCfg"], (nlohmann::json{c.timeKind, 10}));
    }
  }
}

TEST_F(SmartFlowTest, StairSwitchTriggersGoThroughTheSmartServiceToCloudCacheAndHub) {
  automations = std::make_shared<KVXAutomationServices>(context(), [this] { return flows; });
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t9","devId":"dev-1","smartId":"s1"})"});
  const auto smart = dataCache().smartList()[0];  // s1, smid 7, home L
  std::optional<KVXSmart> updated;
  std::optional<KVXError> error;
  automations->addSmartTrigger(smart, KVXAutomationEventType::StairSwitch, {trigger(), trigger()}, [&](auto s, auto e) {
    updated = s;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return updated.has_value() || error.has_value(); }));
  ASSERT_FALSE(error) << error->description();
  // Both triggers: to the cloud, into the cache, then bound on the device's hub (hubA, eid 1).
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /partner/smarttrigger/add", "POST /partner/smarttrigger/add"}));
  EXPECT_EQ(cloud.requests()[0].json()["smartId"], "s1");
  const auto sent = commands(2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& command : sent) EXPECT_EQ(command.topic, topic("dev/L/1/cmd"));
  EXPECT_EQ(dataCache().smartTriggerList().size(), 1u);  // the same uuid twice is one cached trigger
  ASSERT_TRUE(updated->triggers);
  EXPECT_EQ(updated->triggers->size(), 1u);
  EXPECT_EQ(updated->triggers->front().uuid, "t9");

  // The hub refusing the first: the second is not sent.
  cloud.clearRequests();
  hubAnswers({Kind::NOTIFY_ERROR});
  updated.reset();
  error.reset();
  automations->addSmartTrigger(smart, KVXAutomationEventType::StairSwitch, {trigger(), trigger()}, [&](auto s, auto e) {
    updated = s;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return updated.has_value() || error.has_value(); }));
  EXPECT_TRUE(error);
  EXPECT_FALSE(updated);
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 1u);
}

TEST_F(SmartFlowTest, ManyInvalidCommandsEndWithoutDeepRecursion) {
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s4","smid":4})"});
  KVXSmartCmd unknownDevice;
  unknownDevice.targetID = "dev-9";
  unknownDevice.cmds = cmdsAt("1");
  std::vector<KVXSmartCmd> batch(10000, unknownDevice);
  int reports = 0;
  bool done = false;
  flows->addSmartAutomation(
      "T", KVXSmartAutomationType::TYPE_MIX_OR, {}, batch, nullptr, nullptr, [&](auto, auto, auto) { ++reports; },
      [&](auto, auto e) { done = !e; });
  EXPECT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(reports, 10001);
}

TEST_F(SmartFlowTest, ConversionAddsTriggerAndCommandsThenDeletesTheAutomation) {
  automations = std::make_shared<KVXAutomationServices>(context(), [this] { return flows; });
  hubAnswers({Kind::NOTIFY_SUCESSS});
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s5","smid":5,"locId":"L","type":2,"subType":0})"});
  cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t5","devId":"dev-1"})"});
  cloud.reply("POST", "/partner/smartcmd/add", Reply{200, R"({"uuid":"c5","smartId":"s5","targetId":"dev-1"})"});
  cloud.reply("POST", "/partner/automation/delete", Reply{200, R"({"success":true})"});
  KVXAutomation automation = dev1TurnedOn();
  const KVXCmd cmd = onCommand({KVXScenarioTarget{}, dev1Element1(), dev1Element1()});
  automation.cmds = std::map<std::string, KVXCmd>{{"k1", cmd}, {"k2", cmd}};
  std::optional<KVXSmart> converted;
  std::optional<KVXError> error;
  flows->convertToSmartAutomationFrom(automation, "Conv", [&](auto s, auto e) {
    converted = s;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return converted.has_value(); }));
  EXPECT_FALSE(error) << error->description();
  EXPECT_TRUE(pumpUntil([&] { return cloud.requestCount() >= 4; }));
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /partner/smart/add", "POST /partner/smarttrigger/add",
                                               "POST /partner/smartcmd/add", "POST /partner/automation/delete"}));
  EXPECT_EQ(cloud.requests()[2].json()["cmds"], (nlohmann::json{{"1", {{"cmd", {1, 1}}, {"reversing", 0}}}}));

  // A failing command: the automation stays; what was added goes again, then the smart.
  cloud.clearRequests();
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s6","smid":6,"locId":"L","type":2,"subType":0})"});
  cloud.reply("POST", "/partner/smart/delete", Reply{200, R"({"uuid":"s6"})"});
  KVXScenarioTarget group;
  group.id = "group-1";
  automation.cmds = std::map<std::string, KVXCmd>{{"k1", cmd}};
  automation.cmds->at("k1").targets = std::map<std::string, std::vector<KVXScenarioTarget>>{{"t", {group}}};
  converted.reset();
  flows->convertToSmartAutomationFrom(automation, "Conv", [&](auto s, auto e) {
    converted = s;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return converted.has_value(); }));
  EXPECT_EQ(error->description(), "Device not found");
  EXPECT_TRUE(pumpUntil([&] { return cloud.requestCount() >= 3; }));
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /partner/smart/add", "POST /partner/smarttrigger/add",
                                               "POST /partner/smart/delete"}));

  // Refusals before and after the creation.
  KVXAutomation noEvent = automation;
  noEvent.event.reset();
  flows->convertToSmartAutomationFrom(noEvent, "Conv", [&](auto s, auto e) {
    converted = s;
    error = e;
  });
  EXPECT_EQ(error->errorCode(), KVXErrorCode::convert_smart_automation_init_smart_failed);
  KVXAutomation temperature = automation;
  temperature.val1 = 22;  // TempLE has no trigger event
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s7","smid":7,"locId":"L"})"});
  error.reset();
  flows->convertToSmartAutomationFrom(temperature, "Conv", [&](auto s, auto e) {
    converted = s;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(error->errorCode(), KVXErrorCode::convert_smart_automation_init_trigger_failed);
  EXPECT_EQ(converted->uuid, "s7");
  EXPECT_TRUE(pumpUntil([&] { return cloud.requestCount() >= 5; }));  // s7 deleted again

  // No command to convert: the trigger and the smart go again, the automation stays.
  cloud.clearRequests();
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s8","smid":8,"locId":"L","type":2,"subType":0})"});
  cloud.reply("POST", "/partner/smart/delete", Reply{200, R"({"uuid":"s8"})"});
  KVXAutomation noCommands = automation;
  noCommands.cmds.reset();
  error.reset();
  flows->convertToSmartAutomationFrom(noCommands, "Conv", [&](auto s, auto e) {
    converted = s;
    error = e;
  });
  EXPECT_TRUE(pumpUntil([&] { return error.has_value(); }));
  EXPECT_EQ(error->errorCode(), KVXErrorCode::convert_smart_automation_init_cmd_failed);
  EXPECT_TRUE(pumpUntil([&] { return cloud.requestCount() >= 3; }));
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /partner/smart/add", "POST /partner/smarttrigger/add",
                                               "POST /partner/smart/delete"}));
}

TEST_F(SmartFlowTest, ConversionWhoseServiceGoesStillDeletesTheSmartItMade) {
  // The conversion fails after the smart was made, with its service gone
  // meanwhile: the call ends at the release, and the smart goes from the
  // cloud and the cache all the same.
  KVXAutomation automation;
  automation.uuid = "a9";
  automation.event = 1;
  automation.deviceID = "dev-1";
  automation.element = 1;
  automation.val1 = 22;  // TempLE: no trigger event, the trigger stage fails
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s9","smid":9,"locId":"L","type":2})"});
  cloud.reply("POST", "/partner/smart/delete", Reply{200, R"({"uuid":"s9"})"});
  const auto smarts = dataCache().smartList().size();
  auto service = std::make_shared<Service>(context(), KVXSmartServices::Neighbours{});
  std::optional<KVXError> error;
  service->convertToSmartAutomationFrom(automation, "Conv", [&](auto, auto e) { error = e; });
  service.reset();
  queue->runReady();
  ASSERT_TRUE(error) << "not ended at the release";
  EXPECT_EQ(error->description(), "The library instance of this service is gone");
  // The smart leaves the cache when the delete's answer has been acted on.
  EXPECT_TRUE(pumpUntil([&] { return cloud.requestCount() >= 2 && dataCache().smartList().size() == smarts; }));
  settle();
  cloudSettled(cloud);
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /partner/smart/add", "POST /partner/smart/delete"}));
  EXPECT_EQ(dataCache().smartList().size(), smarts);
}

// An update of a command or a trigger answered after the record's deletion
// (or after a sign-out) does not bring it back; with nothing in between the
// answer is stored.
TEST_F(SmartHubTest, CommandAndTriggerUpdatesAnsweredAfterTheDeletionKeepItDeleted) {
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  const KVXSmart smart = dataCache().smartList()[0];
  const KVXSmartCmd cmd = commandC1();
  const KVXSmartTrigger trig = triggerT1();
  using Cache = KVXDataManager;
  struct Case {
    const char* name;
    const char* path;
    std::string answer;
    std::function<void(Cache&)> seed;
    std::function<void(std::function<void()>)> call;
    std::function<void(Cache&)> meanwhile;
    std::function<std::size_t(const Cache&)> held;
  };
  auto cmds = [](const Cache& c) { return c.smartCmdList().size(); };
  auto triggers = [](const Cache& c) { return c.smartTriggerList().size(); };
  const std::string cmdAnswer = R"({"uuid":"c1","smartId":"s1","targetId":"dev-1"})";
  const std::string trigAnswer = R"({"uuid":"t1","smartId":"s1","devId":"dev-1","mix":327684,"cfm":1})";
  auto seedCmd = [&](Cache& c) { c.setSmartCmdList({cmd}); };
  auto seedTrigger = [&](Cache& c) { c.setSmartTriggerList({trig}); };
  auto updateCmd = [&](std::function<void()> done) {
    service->updateSmartCmd("s1", cmd, [done](auto, auto) { done(); });
  };
  auto updateTrigger = [&](std::function<void()> done) {
    service->updateSmartTrigger(smart, trig, [done](auto, auto) { done(); });
  };
  auto nothing = [](Cache&) {};
  auto signOut = [](Cache& c) { c.clearUserData(); };
  const std::vector<Case> cases = {
      {"command, nothing meanwhile", "/partner/smartcmd/update", cmdAnswer, seedCmd, updateCmd, nothing, cmds},
      {"command deleted meanwhile", "/partner/smartcmd/update", cmdAnswer, seedCmd, updateCmd,
       [](Cache& c) { c.updateSmartCmdList(std::nullopt, "c1", KVXSyncEvent::ESMCD); }, cmds},
      {"command, signed out meanwhile", "/partner/smartcmd/update", cmdAnswer, seedCmd, updateCmd, signOut, cmds},
      {"trigger, nothing meanwhile", "/partner/smarttrigger/update", trigAnswer, seedTrigger, updateTrigger, nothing,
       triggers},
      {"trigger deleted meanwhile", "/partner/smarttrigger/update", trigAnswer, seedTrigger, updateTrigger,
       [](Cache& c) { c.updateSmartTriggerList(std::nullopt, "t1", KVXSyncEvent::ESTED); }, triggers},
      {"trigger, signed out meanwhile", "/partner/smarttrigger/update", trigAnswer, seedTrigger, updateTrigger, signOut,
       triggers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.seed(dataCache());
    dizodi::test::HeldAnswer held;
    cloud.handle("POST", c.path, held.handler(c.answer));
    int calls = 0;
    c.call([&] { ++calls; });
    ASSERT_TRUE(pumpUntil([&] { return held.asked(); }));
    c.meanwhile(dataCache());
    const auto before = c.held(dataCache());
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    EXPECT_EQ(c.held(dataCache()), before);
    EXPECT_EQ(calls, 1);
    if (dataCache().smartList().empty()) {
      dataCache().setAllDevices({device("hubA", std::nullopt, 1), device("dev-1", "hubA", 5)});
      dataCache().setSmartList({smart});
    }
  }
}

// The service goes while the cloud has a change under way: the caller hears
// once, at the release, that the service is gone, and what the cloud answers
// afterwards still reaches the cache.
TEST_F(SmartHubTest, ChangesAnsweredAfterTheServiceWentReachTheCache) {
  const KVXSmart smart = dataCache().smartList()[0];
  const KVXSmartCmd cmd = commandC1();
  const KVXSmartTrigger trig = triggerT1();
  using Cache = KVXDataManager;
  struct Case {
    const char* name;
    const char* path;
    std::string answer;
    std::function<void(std::function<void(std::optional<KVXError>)>)> call;
    std::function<bool(const Cache&)> cached;
  };
  const std::string gone = "The library instance of this service is gone";
  const std::string cmdAnswer = R"({"uuid":"c1","smartId":"s1","targetId":"dev-1"})";
  const std::string trigAnswer = R"({"uuid":"t1","smartId":"s1","devId":"dev-1","mix":327684,"cfm":7})";
  auto cmdHeld = [](const Cache& c) { return c.smartCmdList().size() == 1; };
  const std::vector<Case> cases = {
      {"command added", "/partner/smartcmd/add", cmdAnswer,
       [&](auto done) { service->addSmartCmd("s1", "dev-1", cmdsAt("1"), [done](auto, auto e) { done(e); }); },
       cmdHeld},
      {"command updated", "/partner/smartcmd/update", R"({"uuid":"c1","smartId":"s1","targetId":"dev-1","cfm":9})",
       [&](auto done) {
         dataCache().setSmartCmdList({cmd});
         service->updateSmartCmd("s1", cmd, [done](auto, auto e) { done(e); });
       },
       [](const Cache& c) { return c.smartCmdList().size() == 1 && c.smartCmdList()[0].cfm == 9; }},
      {"command deleted", "/partner/smartcmd/delete", cmdAnswer,
       [&](auto done) {
         dataCache().setSmartCmdList({cmd});
         service->deleteSmartCmd("c1", [done](auto, auto e) { done(e); });
       },
       [](const Cache& c) { return c.smartCmdList().empty(); }},
      {"trigger added", "/partner/smarttrigger/add", trigAnswer,
       [&](auto done) { service->addSmartTrigger("s1", trigger(), [done](auto, auto e) { done(e); }); },
       [](const Cache& c) { return c.smartTriggerList().size() == 1; }},
      {"trigger updated", "/partner/smarttrigger/update", trigAnswer,
       [&](auto done) {
         dataCache().setSmartTriggerList({trig});
         service->updateSmartTrigger(smart, trig, [done](auto, auto e) { done(e); });
       },
       [](const Cache& c) { return c.smartTriggerList().size() == 1 && c.smartTriggerList()[0].cfm == 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
    dataCache().setSmartCmdList({});
    dataCache().setSmartTriggerList({});
    service = std::make_shared<Service>(context());
    dizodi::test::HeldAnswer held;
    cloud.handle("POST", c.path, held.handler(c.answer));
    int calls = 0;
    std::optional<KVXError> error;
    c.call([&](std::optional<KVXError> e) {
      error = std::move(e);
      ++calls;
    });
    ASSERT_TRUE(pumpUntil([&] { return held.asked(); }));
    service.reset();
    queue->runReady();
    EXPECT_EQ(calls, 1) << "not ended at the release";
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return c.cached(dataCache()); }));
    settle();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), gone);
  }
}

// The user signs out (and another signs in at once, or nobody) after a
// change's hub step went out and before the hub answers: the change's cloud
// step is not sent under any token, the caller hears once that nobody is
// signed in, the cache stores nothing and the hub hears nothing more of the
// user who left.
TEST_F(SmartHubTest, NoCloudStepFollowsAHubStepAnsweredAfterTheSessionEnded) {
  const KVXSmart smart = dataCache().smartList()[0];
  const std::string cmdAnswer = R"({"uuid":"c1","smartId":"s1","targetId":"dev-1"})";
  cloud.reply("POST", "/partner/smartcmd/add", Reply{200, cmdAnswer});
  cloud.reply("POST", "/partner/smartcmd/update", Reply{200, cmdAnswer});
  cloud.reply("POST", "/partner/smartcmd/delete", Reply{200, cmdAnswer});
  cloud.reply("POST", "/partner/smarttrigger/update",
              Reply{200, R"({"uuid":"t1","smartId":"s1","devId":"dev-1","mix":327684,"cfm":1})"});
  for (const auto& c : changes()) {
    for (const std::optional<std::string>& nextUser : {std::optional<std::string>(), std::optional<std::string>("B")}) {
      SCOPED_TRACE(std::string(c.name) + (nextUser ? ", another user signed in" : ", nobody signed in"));
      restContext.token = "A";
      cacheChangeRecords(smart, c.cmdCached);
      cloud.clearRequests();
      const std::size_t before = hub.commands().size();
      hubAnswersAllBut(c.hubSteps);  // the last step before the cloud's is answered late
      const auto ended = start(c);
      const auto last = commands(before + c.hubSteps).back();
      signOutBeforeHubAnswer(
          last, nextUser, [&] { return ended->calls > 0; }, cloud);
      EXPECT_EQ(ended->calls, 1);
      ASSERT_TRUE(ended->error);
      EXPECT_EQ(ended->error->description(), KVXError::unAuthenticated().description());
      EXPECT_EQ(cloud.requestCount(), 0u);
      EXPECT_TRUE(dataCache().smartCmdList().empty());
      EXPECT_TRUE(dataCache().smartTriggerList().empty());
      EXPECT_EQ(hub.commands().size(), before + c.hubSteps);
    }
  }
}

// A change whose service the app released while its hub step waited, ended
// by the sign-out that comes next, reports the sign-out, as a change whose
// service is still here does: "You are not logged in" once, and nothing more
// reaches the hub or the cloud.
TEST_F(SmartHubTest, AChangeOfAReleasedServiceEndedByASignOutSaysSo) {
  const KVXSmart smart = dataCache().smartList()[0];
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    restContext.token = "A";
    service = std::make_shared<Service>(context());
    cacheChangeRecords(smart, c.cmdCached);
    cloud.clearRequests();
    const std::size_t before = hub.commands().size();
    hubAnswersAllBut(c.hubSteps);
    const auto ended = start(c);
    const auto last = commands(before + c.hubSteps).back();
    service.reset();
    signOutBeforeHubAnswer(
        last, std::string("B"), [&] { return ended->calls > 0; }, cloud);
    EXPECT_EQ(ended->calls, 1);
    ASSERT_TRUE(ended->error);
    EXPECT_EQ(ended->error->description(), KVXError::unAuthenticated().description());
    EXPECT_EQ(cloud.requestCount(), 0u);
    EXPECT_EQ(hub.commands().size(), before + c.hubSteps);
  }
  service = std::make_shared<Service>(context());
}

// A change whose cloud step fails takes the hub back only while the session
// it was made in is on. After a sign-out the next user's cache may hold the
// same hub, device, smart and records (a home both share, the same user
// again), so the cache look-up that an empty cache would stop finds them:
// the session alone keeps the hub from hearing of the user who left. In the
// same session a refused cloud step takes the hub back. The sign-out comes
// while the hub's last step waits, or while the cloud step is under way (its
// refusal then comes after the next user signed in).
TEST_F(SmartHubTest, ARollbackAfterTheSessionEndedReachesNoHubTheNextUserAlsoHas) {
  const KVXSmart smart = dataCache().smartList()[0];
  enum class SignOut { none, awaitingTheHub, awaitingTheCloud };
  for (const auto& c : changes()) {
    for (const SignOut when : {SignOut::none, SignOut::awaitingTheHub, SignOut::awaitingTheCloud}) {
      const char* names[] = {"the same session", "signed out awaiting the hub", "signed out awaiting the cloud"};
      SCOPED_TRACE(std::string(c.name) + ", " + names[static_cast<int>(when)]);
      const bool signedOut = when != SignOut::none;
      restContext.token = "A";
      cacheChangeRecords(smart, c.cmdCached);
      dizodi::test::HeldAnswer held;
      for (const char* path : {"/partner/smartcmd/add", "/partner/smartcmd/update", "/partner/smartcmd/delete",
                               "/partner/smarttrigger/update"}) {
        if (when == SignOut::awaitingTheCloud) {
          cloud.handle("POST", path, held.holding(Reply{500, "{}"}, [q = queue.get()] { q->post([] {}); }));
        } else {
          cloud.reply("POST", path, Reply{500, "{}"});
        }
      }
      cloud.clearRequests();
      const std::size_t before = hub.commands().size();
      hubAnswersAllBut(when == SignOut::awaitingTheHub ? c.hubSteps : 0);
      const auto ended = start(c);
      if (when == SignOut::awaitingTheHub) {
        const auto last = commands(before + c.hubSteps).back();
        signOut("B");
        cacheChangeRecords(smart, c.cmdCached);
        hubAnswer(last, Kind::NOTIFY_SUCESSS);
      } else if (when == SignOut::awaitingTheCloud) {
        ASSERT_TRUE(pumpUntil([&] { return held.asked(); }));
        signOut("B");
        cacheChangeRecords(smart, c.cmdCached);
        held.release();
      }
      ASSERT_TRUE(pumpUntil([&] { return ended->calls > 0; }));
      settleAll(cloud);
      EXPECT_EQ(ended->calls, 1);
      EXPECT_TRUE(ended->error);
      EXPECT_EQ(hub.commands().size(), before + c.hubSteps + (signedOut ? 0 : 1)) << "the hub taken back";
      EXPECT_EQ(cloud.requestCount(), when == SignOut::awaitingTheHub ? 0u : 1u);
    }
  }
}

// A conversion that fails after its session ended takes nothing back: its
// rollback would unbind the trigger on a hub the next user's cache also
// holds and delete the smart through the cloud under the next user's token;
// nor does it hand the caller the smart it made for the user who left. In
// the same session it takes back what it made and names the smart.
TEST_F(SmartFlowTest, AConversionThatFailsAfterTheSessionEndedTakesNothingBack) {
  automations = std::make_shared<KVXAutomationServices>(context(), [this] { return flows; });
  cloud.reply("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s5","smid":5,"locId":"L","type":2,"subType":0})"});
  cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t5","devId":"dev-1"})"});
  cloud.reply("POST", "/partner/smartcmd/add", Reply{500, "{}"});
  cloud.reply("POST", "/partner/smart/delete", Reply{200, R"({"uuid":"s5"})"});
  KVXAutomation automation = dev1TurnedOn();
  automation.cmds = std::map<std::string, KVXCmd>{{"k1", onCommand({dev1Element1()})}};
  const auto devices = dataCache().allDevices();
  const auto locations = dataCache().locationList();
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "the next user signed in" : "the same session");
    restContext.token = "A";
    cloud.clearRequests();
    const std::size_t before = hub.commands().size();
    // The trigger's bind, then the command's, which waits when the session ends.
    hubAnswersAllBut(ended ? 2 : 0);
    int calls = 0;
    std::optional<KVXSmart> converted;
    std::optional<KVXError> error;
    flows->convertToSmartAutomationFrom(automation, "Conv", [&](auto s, auto e) {
      converted = s;
      error = e;
      ++calls;
    });
    if (ended) {
      const auto last = commands(before + 2).back();
      signOut("B");
      // The next user's cache holds the same home, hub and device.
      dataCache().setLocationList(locations);
      dataCache().setSelectedLocation(locations[0]);
      dataCache().setAllDevices(devices);
      hubAnswer(last, Kind::NOTIFY_SUCESSS);
    }
    ASSERT_TRUE(pumpUntil([&] { return calls > 0; }));
    if (!ended) {
      EXPECT_TRUE(pumpUntil([&] { return cloud.requestCount() >= 4; }));
    }
    settleAll(cloud);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    // The smart made is the caller's only while its session is on.
    EXPECT_EQ(converted.has_value(), !ended);
    if (ended) {
      EXPECT_EQ(error->kind(), KVXError::Kind::unAuthenticated);
    }
    const std::vector<std::string> made = {"POST /partner/smart/add", "POST /partner/smarttrigger/add"};
    if (ended) {
      EXPECT_EQ(paths(), made);
      EXPECT_EQ(hub.commands().size(), before + 2) << "no step taken back";
    } else {
      EXPECT_EQ(paths(), (std::vector<std::string>{"POST /partner/smart/add", "POST /partner/smarttrigger/add",
                                                   "POST /partner/smartcmd/add", "POST /partner/smart/delete"}));
      EXPECT_GT(hub.commands().size(), before + 2) << "the steps taken back";
    }
  }
}

}  // namespace
