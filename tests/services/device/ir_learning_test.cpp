// IR learning mode: the command, the results delivered for it, and the end
// of a wait when the same observer starts another or is gone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/device/ir_hub_fixture.h"
#include "support/test_frames.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using Cmd = KVXIotMessageCmdType;
using Category = KVXProductCategoryType;

// Collects what a learning call delivers, as text in order of arrival, so one comparison checks
// results and errors together.
struct Results {
  std::vector<std::string> seen;
  dizodi::Completion<dizodi::ir::LearningResult> completion() {
    // The callback holds a pointer to this object, so the object must outlive any wait that can
    // still deliver to it.
    return [this](std::optional<dizodi::ir::LearningResult> result, std::optional<KVXError> error) {
      if (error) seen.push_back("error: " + error->description());
      if (!result) return;
      // The result is a variant: a remote description for an air conditioner, a shared message for
      // a fan. The description is kept as its JSON dump, so a missing field differs from an empty
      // list.
      if (auto* ac = std::get_if<KVXIrRemoteInfo>(&*result)) {
        seen.push_back(ac->toJson().dump());
      } else {
        auto fan = std::get<std::shared_ptr<KVXIrFanRemoteInfoMessage>>(*result);
        seen.push_back("fan " + fan->irCmdHex.value_or("(none)"));
      }
    };
  }
};

// Scripts the hub's answers to learning commands and reads back the commands that were sent.
class IrLearningTest : public dizodi::test::IrHubTest {
 protected:
  // The hub answers each learning command with `replies(command)`.
  void answer(std::function<std::vector<Bytes>(const Bytes&)> replies) {
    // `replies` is captured by copy because the script runs after this function has returned.
    hub.setScript([this, replies](const dizodi::test::MqttMessage& command, const KVXIotMessage& frame) {
      std::vector<dizodi::test::HubReply> out;
      // Commands of other sections get no answer, so the scripted replies belong to IR commands
      // alone.
      if (frame.cmdSection != KVXIotMessageSectionCmd::IR) return out;
      for (auto& r : replies(command.payload)) out.push_back({hub.userEventTopic(), std::move(r)});
      return out;
    });
  }
  // The topic names home L1 and eid 3, so commands for a device with another eid, or with none,
  // are not in this list.
  std::vector<Bytes> learningCommands() { return on(topic("dev/L1/3/cmd")); }
};

// An unsupported category is refused before anything is published. For AC and fan the command goes
// out both when learning is turned on and when it is turned off.
TEST_F(IrLearningTest, OnlyAirConditionersAndFansLearn) {
  Results tv;
  service->setIRRemoteLearningModeFor(Category::TV, theHub(), nullptr, true, tv.completion());
  queue->runReady();
  EXPECT_EQ(tv.seen, std::vector<std::string>{"error: This product is not support for IR Learning feature"});
  settle();
  EXPECT_EQ(commandCount(), 0u);

  // Three separate observers, because a second call with the same observer would replace the first
  // one's wait.
  Results enabled, off, noEid;
  service->setIRRemoteLearningModeFor(Category::AC, theHub(), std::make_shared<int>(1), true, enabled.completion());
  service->setIRRemoteLearningModeFor(Category::FAN, theHub(), std::make_shared<int>(2), false, off.completion());
  auto bare = device("no-eid", std::nullopt, std::nullopt);
  service->setIRRemoteLearningModeFor(Category::FAN, bare, std::make_shared<int>(3), true, noEid.completion());
  settle();
  auto sent = learningCommands();
  ASSERT_EQ(sent.size(), 2u);
  // The two commands differ in byte 3 alone: 0x01 for the AC call with true, 0x00 for the fan call
  // with false.
  EXPECT_EQ((Bytes{sent[0][0], sent[0][1], sent[0][2], sent[0][3], sent[0][4]}), (Bytes{0x0A, 0xC5, 0x02, 0x01, 0x00}));
  EXPECT_EQ((Bytes{sent[1][0], sent[1][1], sent[1][2], sent[1][3], sent[1][4]}), (Bytes{0x0A, 0xC5, 0x02, 0x00, 0x00}));
  // A missing eid leaves an empty topic level, and the command is still published there. That is
  // why `learningCommands` has two entries and not three.
  EXPECT_EQ(on(topic("dev/L1//cmd")).size(), 1u);
  EXPECT_TRUE(log.contains("tid =. ["));
}

// A learning exchange that cannot start still answers its caller, once.
TEST_F(IrLearningTest, AnExchangeThatCannotStartReportsOnce) {
  Results refused, noMqtt;
  auto bad = device("bad", 3, std::nullopt);
  // In MQTT a slash separates topic levels and "#" is a wildcard, so this location cannot serve as
  // one level of a topic.
  bad.locationID = "L1/#";
  service->setIRRemoteLearningModeFor(Category::AC, bad, std::make_shared<int>(1), true, refused.completion());
  auto offlineContext = context();
  // Changes a copy of the context, so this service has no MQTT while the fixture's own service
  // keeps its connection.
  offlineContext.hub.mqtt = nullptr;
  KVXDeviceServices offline(offlineContext);
  offline.setIRRemoteLearningModeFor(Category::FAN, theHub(), std::make_shared<int>(2), true, noMqtt.completion());
  settle();
  // Lets time pass so that a second, delayed report would show up in the comparisons below.
  queue->advance(std::chrono::minutes(5));
  // A home level that would change the topic is no home of the user's.
  EXPECT_EQ(refused.seen, std::vector<std::string>{"error: The hub's home is not one of the user's homes."});
  EXPECT_EQ(noMqtt.seen, std::vector<std::string>{"error: MQTT is not available"});
  // Only the library's own announcement on the home's topic may have gone out.
  for (const auto& c : hub.commands()) EXPECT_EQ(c.topic.find("/dev/"), std::string::npos) << c.topic;
}

// Six replies give four deliveries: the acknowledgement and the reply with a foreign transaction
// id are passed over. The rest are delivered in order within the same wait.
TEST_F(IrLearningTest, AirConditionerDetectionsAndErrors) {
  // The block holds two-byte numbers: 0x0011 = 17, 0x0013 = 19 and 0x0014 = 20. They stand for
  // mode, fan speed and temperature, and decide which lists the description fills.
  const Bytes features = block(0x83, "00 11 00 13 00 14");
  answer([&](const Bytes& c) {
    // The command data is the detected protocol as a big-endian number: {0x00, 0x35} is 53. {0x12,
    // 0x34} is 4660, which is not a known protocol.
    Bytes otherTId = reply(c, Cmd::NOTIFY_MSG, {0x00, 0x35}, features);
    otherTId[7] ^= 0xFF;
    return std::vector<Bytes>{reply(c, Cmd::CONFIRM_SET_ACK_RECEIVED),
                              otherTId,
                              reply(c, Cmd::NOTIFY_MSG, {0x00, 0x35}, features),
                              reply(c, Cmd::NOTIFY_MSG, {0x00, 0x35}),
                              reply(c, Cmd::NOTIFY_MSG, {0x12, 0x34}, block(0x83, "00 11")),
                              reply(c, Cmd::NOTIFY_ERROR)};
  });
  Results ac;
  service->setIRRemoteLearningModeFor(Category::AC, theHub(), nullptr, true, ac.completion());
  ASSERT_TRUE(pumpUntil([&] { return ac.seen.size() == 4; }));
  // Gives a fifth, unwanted delivery the time to arrive before the exact comparison.
  settle();
  // Without a feature block the mode and fan lists are empty and `tempAllowIn` is absent. With 17
  // alone the modes are filled, and so is `fanAllowIn`, though `fans` stays empty. The unknown
  // 4660 is kept as the rid, while uuid and protocol become 65536.
  EXPECT_EQ(ac.seen, (std::vector<std::string>{
                         R"({"uuid":"53","rid":53,"type":16,"tempRange":[16,30],"tempAllowIn":[0,1,2,3,4],)"
                         R"("modes":[0,1,2,3,4],"fans":[0,1,2,3,4],"fanAllowIn":[0,1,2,3,4],"protocolCtlType":9,)"
                         R"("acProtocol":53})",
                         R"({"uuid":"53","rid":53,"type":16,"tempRange":[16,30],"modes":[],"fans":[],"fanAllowIn":[],)"
                         R"("protocolCtlType":9,"acProtocol":53})",
                         R"({"uuid":"65536","rid":4660,"type":16,"tempRange":[16,30],"modes":[0,1,2,3,4],"fans":[],)"
                         R"("fanAllowIn":[0,1,2,3,4],"protocolCtlType":9,"acProtocol":65536})",
                         "error: something wrong. please try again later"}));
  EXPECT_TRUE(log.contains("return - AC - tid =. Optional(["));
  EXPECT_TRUE(log.contains("NOTIFY_ERROR - AC - tid =. Optional(["));
}

// A fan's code is the content of block 0x09, given as lower-case hex: "01 AF" becomes "01af". An
// empty block is reported as an error but does not end the wait, since "02 00" after it is still
// delivered.
TEST_F(IrLearningTest, FanCodesAndErrors) {
  answer([&](const Bytes& c) {
    return std::vector<Bytes>{
        reply(c, Cmd::CONFIRM_SET_ACK_RECEIVED), reply(c, Cmd::NOTIFY_MSG, {0xFF, 0xFF}, block(0x09, "01 AF")),
        reply(c, Cmd::NOTIFY_MSG, {0xFF, 0xFF}, block(0x09, "")),
        reply(c, Cmd::NOTIFY_MSG, {0xFF, 0xFF}, block(0x09, "02 00")), reply(c, Cmd::NOTIFY_ERROR)};
  });
  Results fan;
  service->setIRRemoteLearningModeFor(Category::FAN, theHub(), nullptr, true, fan.completion());
  ASSERT_TRUE(pumpUntil([&] { return fan.seen.size() == 4; }));
  settle();
  EXPECT_EQ(fan.seen, (std::vector<std::string>{"fan 01af", "error: Raw data is invalid.", "fan 0200",
                                                "error: something wrong. please try again later"}));
  EXPECT_TRUE(log.contains("Raw data invalid"));
}

// Four waits run on one hub, told apart by the transaction ids of their commands. The second call
// replaces the first because they share an observer. The call without an observer neither replaces
// a wait nor is replaced.
TEST_F(IrLearningTest, TheSameObserverAgainEndsTheFirstWaitAndAGoneObserverEndsItsOwn) {
  auto observer = std::make_shared<int>(1);
  auto leaving = std::make_shared<int>(2);
  Results first, second, third, gone;
  service->setIRRemoteLearningModeFor(Category::FAN, theHub(), observer, true, first.completion());
  service->setIRRemoteLearningModeFor(Category::FAN, theHub(), observer, true, second.completion());
  service->setIRRemoteLearningModeFor(Category::FAN, theHub(), nullptr, true, third.completion());
  service->setIRRemoteLearningModeFor(Category::FAN, theHub(), leaving, true, gone.completion());
  settle();
  auto sent = learningCommands();
  // The replaced wait's command was published too. Replacing ends the listening, not the command
  // already sent.
  ASSERT_EQ(sent.size(), 4u);
  // Released after the commands went out and before any reply, so it is the reply that finds the
  // observer gone.
  leaving.reset();
  for (const auto& c : sent)
    hub.publish(hub.userEventTopic(), reply(c, Cmd::NOTIFY_MSG, {0xFF, 0xFF}, block(0x09, "0A")));
  ASSERT_TRUE(pumpUntil([&] { return second.seen.size() == 1 && third.seen.size() == 1; }));
  settle();
  EXPECT_TRUE(first.seen.empty());
  EXPECT_TRUE(gone.seen.empty());

  // No time-out: a wait lives on until replaced.
  queue->advance(std::chrono::hours(1));
  // Answers the second command once more: one wait can deliver several codes, even an hour apart.
  hub.publish(hub.userEventTopic(), reply(sent[1], Cmd::NOTIFY_MSG, {0xFF, 0xFF}, block(0x09, "0B")));
  ASSERT_TRUE(pumpUntil([&] { return second.seen.size() == 2; }));
  EXPECT_EQ(second.seen, (std::vector<std::string>{"fan 0a", "fan 0b"}));
}

// A wait keeps itself alive until it ends: the service's end ends it, once,
// with "The library instance of this service is gone", so nothing it holds
// (the app's completion, the MQTT connection) outlives the service and no
// later answer reaches the app.
TEST_F(IrLearningTest, AWaitEndsWithItsService) {
  // A probe for the completion's lifetime: the completion holds a copy, so the count returns to 1
  // only when every copy of the completion has been destroyed.
  auto held = std::make_shared<int>(0);
  auto observer = std::make_shared<int>(1);
  Results fan;
  service->setIRRemoteLearningModeFor(Category::FAN, theHub(), observer, true,
                                      [held, &fan](auto result, auto error) { fan.completion()(result, error); });
  settle();
  auto sent = learningCommands();
  ASSERT_EQ(sent.size(), 1u);
  // Drops the fixture's reference while the wait is still open and its observer alive, so the
  // service's end is the one cause left for the wait to end.
  service.reset();
  settle();
  EXPECT_EQ(held.use_count(), 1);
  const std::vector<std::string> ended{"error: The library instance of this service is gone"};
  EXPECT_EQ(fan.seen, ended);
  // A matching reply that comes too late must add nothing after the final error.
  hub.publish(hub.userEventTopic(), reply(sent[0], Cmd::NOTIFY_MSG, {0xFF, 0xFF}, block(0x09, "0A")));
  settle();
  EXPECT_EQ(fan.seen, ended);
}

}  // namespace
