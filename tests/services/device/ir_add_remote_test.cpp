// Adding IR remotes: a catalogue remote through the device service's
// registration, and a learned fan remote through "device/addir" and the wait
// for its hub's answer.
#include <atomic>
#include <gtest/gtest.h>

#include "services/device/ir_hub_fixture.h"
#include "support/rest_fixture.h"
#include "support/test_frames.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::Frame;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using Cmd = KVXIotMessageCmdType;
using Ints = std::vector<std::int64_t>;
using Buttons = std::vector<std::shared_ptr<KVXIrFanRemoteInfoMessage>>;

constexpr const char* kAcProduct = "FXAC48150120";
constexpr const char* kFanProduct = "FXFN60626083";

// Builds a product model as the cache holds it. The element keys 1 and 2 match the elementIds the
// fan test expects, and the category info goes into productInfos, so changing either here changes
// the expected requests below.
KVXProductModel irModel(const char* id, Ints baseInfo, Ints categoryInfo) {
  KVXProductModel m;
  m.productID = id;
  m.name = std::string("model ") + id;
  m.baseInfo = std::move(baseInfo);
  m.categoryInfo = std::move(categoryInfo);
  KVXProductModelExtraInfo extra;
  KVXDeviceElementInfo e;
  e.label = "catalogue";
  extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"1", e}, {"2", e}};
  extra.eventFeatures = Ints{5};
  m.kvxProductExtraInfo = extra;
  return m;
}

// Parses a real frame, so the code text and the protocol bytes come out of the message class
// itself. The key is set by hand afterwards, and no value stands for a button without a key. The
// cmdData later shows up as the record's address: "00 35" becomes nwkAddr "0035" and srcAddr 53.
std::shared_ptr<KVXIrFanRemoteInfoMessage> button(const char* cmdData, const char* raw,
                                                  std::optional<KVXIrLearningCmdType> cmd) {
  auto b = std::make_shared<KVXIrFanRemoteInfoMessage>(
      Frame{.head = "0D C5 02", .cmdData = cmdData, .blocks = {block(0x09, raw)}}.bytes());
  b->remoteCmdType = cmd;
  return b;
}

class IrAddRemoteTest : public dizodi::test::IrHubTest {
 protected:
  // Both adds need a cached model for their product, and the fan codes carry the signed-in user's
  // id, so the product list and user U1 are set before a test runs. The TV remote has no model
  // here on purpose; the error table relies on that.
  IrAddRemoteTest() {
    dataCache().setProductList({irModel(kAcProduct, {3, 0}, {16, 4}), irModel(kFanProduct, {3, 0, 1010}, {18})});
    dataCache().setUserInfo(
        KVXUser(std::string("U1"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    // The hub answers each join announcement with `joinAnswer` (none: silence).
    hub.setScript([this](const dizodi::test::MqttMessage& command, const KVXIotMessage& frame) {
      std::vector<dizodi::test::HubReply> out;
      // Read afresh for each command, so a test can change the hub's behaviour between two adds.
      const int kind = joinAnswer.load();
      // Commands of other sections get no answer from this script, even when they go to the same
      // hub.
      if (frame.cmdSection != KVXIotMessageSectionCmd::Device || kind < 0) return out;
      // The receipt goes out before the verdict. It must not end the add by itself; the time-out
      // test sends it alone to prove that.
      out.push_back({hub.userNotifyTopic(), reply(command.payload, Cmd::CONFIRM_SET_ACK_RECEIVED)});
      if (kind > 0) out.push_back({hub.userNotifyTopic(), reply(command.payload, static_cast<Cmd>(kind))});
      return out;
    });
  }
  // Picks frames by topic alone: home L1 and the hub's eid 3. The section is not looked at.
  std::vector<Bytes> joins() { return on(topic("dev/L1/3/cmd")); }

  // Positive values are message types cast to int. Since 0 and -1 have meanings of their own, a
  // type numbered 0 could not serve as a verdict.
  std::atomic<int> joinAnswer{static_cast<int>(Cmd::NOTIFY_SUCESSS)};  // 0: a receipt alone, -1: nothing
};

// The rid of 5 is what the registration sends as the address, once as four hex digits ("0005") and
// once as a number.
KVXIrRemoteInfo acRemote() {
  KVXIrRemoteInfo r;
  r.rid = 5;
  r.modes = Ints{1, 0};
  r.fans = Ints{0};
  return r;
}

// The completion follows the cloud's answer, and the hub's frame is looked for only after
// settle(), so the test does not demand that the frame is out by the time the app hears of the
// device.
TEST_F(IrAddRemoteTest, CatalogueRemoteIsRegisteredThenAnnouncedToItsHub) {
  cloud.reply("POST", "/partner/device/add",
              Reply{200, R"([{"uuid":"ir-1","rootUuid":"hub0000000001","eid":21,"locationId":"L1","productId":")" +
                             std::string(kAcProduct) + R"("}])"});
  Outcome<KVXDevice> out;
  service->addIrRemote(KVXIrProtocolCtlType::KVIrPrtcAc, acRemote(), KVXManufacturer::SAMSUNG, "AC",
                       KVXProductType::IR_AirCondition_Remote, nullptr, theHub(), out.completion());
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_TRUE(out.value) << out.message();
  EXPECT_EQ(out.value->uuid, "ir-1");
  EXPECT_TRUE(dataCache().deviceWithUuid(std::string("ir-1"))) << "cached before the completion";

  // This route takes an array of records, here with a single one, and answers with an array too.
  // The fan route below uses one object each way.
  const auto sent = cloud.lastRequest().json();
  ASSERT_TRUE(sent.is_array() && sent.size() == 1u) << sent.dump();
  const auto& d = sent[0];
  EXPECT_EQ(d["nwkAddr"], "0005");
  EXPECT_EQ(d["srcAddr"], 5);
  EXPECT_EQ(d["rootUuid"], kHub);
  EXPECT_EQ(d["features"], nlohmann::json::parse("[1,19,17]"));
  // 16 and 4 are the model's category info. The 1000 before them does not come from the model,
  // whose base info is 3 and 0.
  EXPECT_EQ(d["productInfos"], nlohmann::json::parse("[1000,16,4]"));
  EXPECT_EQ(d["protocolCtl"], 9);
  EXPECT_EQ(d["locationId"], "L1");
  // Only the first eight characters are fixed; the rest of the address is left open.
  EXPECT_EQ(d["mac"].get<std::string>().substr(0, 8), "aabbccdd");

  settle();
  auto frames = joins();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ((Bytes{frames[0][0], frames[0][1], frames[0][2]}),
            (Bytes{0x0A, 0x04, 0x05}));  // SET_ACK Device DEVICE_SYNC_DEV_JOINED
  EXPECT_EQ(resynced, std::vector<std::string>{"ir-1"});
  EXPECT_EQ(out.calls, 1);
}

// The first two rows fail on the cloud's answer, the second despite its status 200, because an
// empty list holds no record. The last two must fail before anything is sent. All rows end with
// the same error code, so the message tells them apart.
TEST_F(IrAddRemoteTest, CatalogueRemoteErrorsComeOnce) {
  struct Case {
    const char* name;
    std::optional<Reply> cloudReply;  // none: nothing may be sent
    KVXIrRemoteInfo remote;
    KVXProductType type;
    std::string message;
  };
  auto farRemote = acRemote();
  // -40000 lies below -32768, the lowest signed 16-bit number, while the address sent to the cloud
  // has only four hex digits.
  farRemote.rid = -40000;
  const Case cases[] = {
      {"cloud failure", Reply{500, "{}"}, acRemote(), KVXProductType::IR_AirCondition_Remote, "Bad request"},
      {"no record", Reply{200, "[]"}, acRemote(), KVXProductType::IR_AirCondition_Remote,
       "An error occurred, please try again later"},
      {"no cached model", std::nullopt, acRemote(), KVXProductType::IR_TV_Remote,
       "An error occurred, please try again later"},
      {"remote id out of range", std::nullopt, farRemote, KVXProductType::IR_AirCondition_Remote,
       "The remote id is out of range"},
  };
  for (const auto& c : cases) {
    // Requests are counted per row, so those of the row before must go first.
    cloud.clearRequests();
    if (c.cloudReply) cloud.reply("POST", "/partner/device/add", *c.cloudReply);
    Outcome<KVXDevice> out;
    service->addIrRemote(KVXIrProtocolCtlType::KVIrRawZip, c.remote, KVXManufacturer::SAMSUNG, "AC", c.type, nullptr,
                         theHub(), out.completion());
    ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; })) << c.name;
    // Gives a second completion the chance to arrive before the calls are counted again.
    settle();
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_FALSE(out.value) << c.name;
    EXPECT_EQ(out.message(), c.message) << c.name;
    EXPECT_EQ(out.error->errorCode(), KVXErrorCode::addDeviceFailed) << c.name;
    // Lets a late request reach the cloud first; otherwise a count of 0 could pass too early.
    cloudSettled(cloud);
    EXPECT_EQ(cloud.requestCount(), c.cloudReply ? 1u : 0u) << c.name;
  }
  EXPECT_TRUE(joins().empty());
}

class IrFanRemoteTest : public IrAddRemoteTest {
 protected:
  // The root in this answer decides which hub is asked to join, not the hub passed to the add: a
  // test below passes the usual hub, answers with root "nowhere" and gets an error. The route
  // answers with a single object.
  void cloudCreates(const std::string& uuid, const std::string& root = "hub0000000001") {
    cloud.reply("POST", "/partner/device/addir",
                Reply{200, R"({"uuid":")" + uuid + R"(","rootUuid":")" + root +
                               R"(","eid":21,"locationId":"L1","productId":")" + kFanProduct + R"("})"});
  }
  // Returns without waiting for the cloud or the hub. The caller pumps until the outcome has its
  // one call.
  Outcome<KVXDevice> add(const Buttons& buttons) {
    Outcome<KVXDevice> out;
    service->addIrFanRemote(buttons, "Fan", nullptr, theHub(), out.completion());
    return out;
  }
};

// The two FF FF buttons hold the same four 16-bit values in a different order. These are sent
// once, as 2328 1194 0230 069a in an extra entry under key 65534, and the buttons' own codes
// shrink to texts that differ in one byte, 1b against 1e. The 00 00 button is left out of this and
// keeps its text 010203.
TEST_F(IrFanRemoteTest, RawCapturesAreArchivedAndTheAcceptedRemoteCached) {
  cloudCreates("fan-1");
  const Buttons buttons = {button("FF FF", "23 28 11 94 02 30 06 9A", KVXIrLearningCmdType::POWER_ON),
                           button("FF FF", "23 28 11 94 06 9A 02 30", KVXIrLearningCmdType::SWING),
                           button("00 00", "01 02 03", KVXIrLearningCmdType::FAN_SPEED)};
  Outcome<KVXDevice> out;
  service->addIrFanRemote(buttons, "Fan", nullptr, theHub(), out.completion());
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_TRUE(out.value) << out.message();
  ASSERT_TRUE(out.value->productInfo);
  // The cloud's answer holds only a product id; the model is attached from the cached product
  // list.
  EXPECT_EQ(out.value->productInfo->name, std::string("model ") + kFanProduct);
  EXPECT_TRUE(dataCache().deviceWithUuid(std::string("fan-1")));
  EXPECT_EQ(resynced, std::vector<std::string>{"fan-1"});
  // The text says in Vietnamese that the number of elements does not fit and must be even. It is
  // only logged: the add has succeeded all the same.
  EXPECT_TRUE(log.contains("Số lượng phần tử không phù hợp, phải là số chẵn."));
  // The list is const, but its pointers lead to messages that can be changed. This catches an
  // archive step that shortens the captures in place, which would spoil a second attempt with the
  // same buttons.
  EXPECT_EQ(buttons[0]->irCmdHex, "232811940230069a") << "the app's buttons stay as they were";
  EXPECT_EQ(buttons.size(), 3u);

  const auto body = cloud.requestsTo("/partner/device/addir").at(0).json();
  EXPECT_EQ(body["irdatas"], nlohmann::json::parse(R"([
      {"ird":"000500021b3f","key":1,"userId":"U1"},
      {"ird":"000500021e3f","key":61,"userId":"U1"},
      {"ird":"010203","key":63,"userId":"U1"},
      {"ird":"0A0004232811940230069a00","key":65534,"userId":"U1"}])"));
  const auto& d = body["device"];
  // The address follows the FF FF buttons; the 00 00 of the third one does not change it.
  EXPECT_EQ(d["nwkAddr"], "ffff");
  EXPECT_EQ(d["srcAddr"], 65535);
  EXPECT_EQ(d["protocolCtl"], 10);
  // With a power button alone the features are 82 and 1, as the next test shows. The swing and
  // speed buttons here bring in 18 and 19.
  EXPECT_EQ(d["features"], nlohmann::json::parse("[82,1,18,19]"));
  EXPECT_EQ(d["elementIds"], nlohmann::json::parse("[1,2]"));
  // The model's category info has one number, 18, so the last place is filled with 0. The leading
  // 255 is the brand that the join also carries, as 00 FF.
  EXPECT_EQ(d["productInfos"], nlohmann::json::parse("[255,18,0]"));
  EXPECT_EQ(d["productId"], kFanProduct);
  EXPECT_EQ(d["cdev"], 12);

  // The join names the brand OTHER (bytes 8-9 of the element-info block).
  settle();
  auto frames = joins();
  ASSERT_EQ(frames.size(), 1u);
  auto info = blockOf(frames[0], KVXBlockDataType::BLOCK_EID_INFO);
  ASSERT_TRUE(info && info->size() >= 10);
  EXPECT_EQ((Bytes{(*info)[8], (*info)[9]}), (Bytes{0x00, 0xFF}));
  // Goes past the ten seconds an add waits for the hub, so a time-out left running after the
  // success would show as a second call.
  queue->advance(std::chrono::seconds(20));
  EXPECT_EQ(out.calls, 1);
}

// Without FF FF captures there is no shared entry: each text goes out whole, in lower case. A
// button without a command is still sent, with an empty text as its key.
TEST_F(IrFanRemoteTest, HubTextsWithoutRawCaptures) {
  cloudCreates("fan-2");
  auto out = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON), button("00 35", "02 AF", std::nullopt)});
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_TRUE(out.value) << out.message();
  const auto body = cloud.requestsTo("/partner/device/addir").at(0).json();
  EXPECT_EQ(body["irdatas"], nlohmann::json::parse(R"([{"ird":"01af","key":1,"userId":"U1"},
                                                       {"ird":"02af","key":"","userId":"U1"}])"));
  EXPECT_EQ(body["device"]["nwkAddr"], "0035");
  EXPECT_EQ(body["device"]["srcAddr"], 53);
  EXPECT_EQ(body["device"]["protocolCtl"], 8);
  EXPECT_EQ(body["device"]["features"], nlohmann::json::parse("[82,1]"));
  // Without a brand given, the join takes the model's (1010, DAIKIN).
  settle();
  auto info = blockOf(joins().at(0), KVXBlockDataType::BLOCK_EID_INFO);
  ASSERT_TRUE(info && info->size() >= 10);
  // 0x03F2 is 3 * 256 + 242 = 1010, the third number of the fan model's base info.
  EXPECT_EQ((Bytes{(*info)[8], (*info)[9]}), (Bytes{0x03, 0xF2}));

  // No buttons at all: protocol 3 and no codes.
  cloudCreates("fan-3");
  auto empty = add({});
  ASSERT_TRUE(pumpUntil([&] { return empty.calls == 1; }));
  const auto none = cloud.requestsTo("/partner/device/addir").at(1).json();
  EXPECT_EQ(none["irdatas"], nlohmann::json::array());
  EXPECT_EQ(none["device"]["nwkAddr"], "0003");
  EXPECT_EQ(none["device"]["productInfos"], nlohmann::json::parse("[255,18,0]"));
}

TEST_F(IrFanRemoteTest, AcceptingAnswers) {
  int n = 0;
  for (auto kind : {Cmd::NOTIFY_SUCESSS, Cmd::SET_ACK, Cmd::NOTIFY_MSG}) {
    // A new uuid per round, so the cache check cannot be met by a record from an earlier round.
    const std::string uuid = "fan-ok-" + std::to_string(++n);
    joinAnswer = static_cast<int>(kind);
    cloudCreates(uuid);
    auto out = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON)});
    ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
    EXPECT_TRUE(out.value) << out.message();
    EXPECT_TRUE(dataCache().deviceWithUuid(uuid));
  }
  EXPECT_EQ(resynced.size(), 3u);
}

// A refusal and a silence end differently. After a refusal the new record is deleted in the cloud;
// after a time-out it stays there, since the hub has not said no. Neither device is cached or
// resynced.
TEST_F(IrFanRemoteTest, RefusalDeletesTheRecordAndSilenceTimesOut) {
  joinAnswer = static_cast<int>(Cmd::NOTIFY_ERROR);
  cloudCreates("fan-no");
  cloud.reply("POST", "/partner/device/delete", Reply{200, R"({"uuid":"fan-no"})"});
  auto refused = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON)});
  ASSERT_TRUE(pumpUntil([&] { return refused.calls == 1; }));
  EXPECT_EQ(refused.message(), "The device is unable to perform this task. Your remote code might not be supported");
  EXPECT_EQ(refused.error->errorCode(), KVXErrorCode::unknow);
  // The app may hear of the refusal before the delete is sent, so the test waits for the second
  // request, the first being the add.
  ASSERT_TRUE(cloud.waitForRequests(2));
  auto deletes = cloud.requestsTo("/partner/device/delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].json(), nlohmann::json::parse(R"({"uuid":"fan-no"})"));
  EXPECT_FALSE(dataCache().deviceWithUuid(std::string("fan-no")));

  joinAnswer = 0;  // a receipt, then nothing
  cloudCreates("fan-quiet");
  auto quiet = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON)});
  // The second join is this add's; the first belongs to the refused one. The clock moves by hand,
  // so the join must be out before time is advanced, or the time-out could not be measured from
  // it.
  ASSERT_TRUE(pumpUntil([&] { return joins().size() == 2; }));
  settle();
  // The receipt has come but does not end or extend the wait: nothing at 9999 ms, the time-out at
  // 10000 ms.
  queue->advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(quiet.calls, 0);
  queue->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(quiet.calls, 1);
  EXPECT_EQ(quiet.message(), "Timeout for request add device");
  queue->advance(std::chrono::seconds(30));
  EXPECT_EQ(quiet.calls, 1);
  EXPECT_EQ(cloud.requestsTo("/partner/device/delete").size(), 1u) << "the record stays after a time-out";
  EXPECT_FALSE(dataCache().deviceWithUuid(std::string("fan-quiet")));
  EXPECT_TRUE(resynced.empty());
}

// A refusal the hub sends after the user signed out deletes nothing under
// the next user's token: the add ends once, as every request of a user who
// left does.
TEST_F(IrFanRemoteTest, ARefusalAfterASignOutDeletesNothing) {
  // The hub stays silent so that the refusal can be published by hand after the sign-out, while
  // the add is still waiting.
  joinAnswer = -1;
  cloudCreates("fan-left");
  cloud.reply("POST", "/partner/device/delete", Reply{200, R"({"uuid":"fan-left"})"});
  auto out = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON)});
  ASSERT_TRUE(pumpUntil([&] { return joins().size() == 1; }));
  signOut("T2");
  // The answer is built from the join that was really sent, so it belongs to the waiting add.
  ASSERT_TRUE(hub.publish(hub.userNotifyTopic(), reply(joins()[0], Cmd::NOTIFY_ERROR)));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  cloudSettled(cloud);
  queue->advance(std::chrono::seconds(30));
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_TRUE(cloud.requestsTo("/partner/device/delete").empty());
}

// A status of 200 is not enough. An empty object, a plain failure flag and a record without a uuid
// all count as undecodable, and with no uuid there is nothing to announce, cache or delete.
TEST_F(IrFanRemoteTest, AnswersWithoutANewRecordGoNoFurther) {
  const auto cachedBefore = dataCache().allDevices().size();
  for (const char* answer : {R"({})", R"({"success":false})",
                             R"({"rootUuid":"hub0000000001","eid":21,"locationId":"L1","productId":"FXFN60626083"})"}) {
    cloud.reply("POST", "/partner/device/addir", Reply{200, answer});
    auto out = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON)});
    ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; })) << answer;
    settle();
    queue->advance(std::chrono::seconds(20));
    EXPECT_EQ(out.calls, 1) << answer;
    EXPECT_FALSE(out.value) << answer;
    EXPECT_EQ(out.message(), "We could not decode the response.") << answer;
    ASSERT_TRUE(out.error) << answer;
    EXPECT_EQ(out.error->errorCode(), KVXErrorCode::addDeviceFailed) << answer;
  }
  EXPECT_TRUE(joins().empty());
  // Counts commands on other topics too, which joins() would miss.
  EXPECT_EQ(commandCount(), 0u);
  EXPECT_EQ(dataCache().allDevices().size(), cachedBefore);
  EXPECT_TRUE(resynced.empty());
  cloudSettled(cloud);
  EXPECT_TRUE(cloud.requestsTo("/partner/device/delete").empty());
}

TEST_F(IrFanRemoteTest, RefusedBeforeTheHub) {
  // An uncached hub: nothing published.
  cloudCreates("fan-lost", "nowhere");
  // The add passes the usual cached hub, yet fails on the root named in the answer.
  auto lost = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON)});
  ASSERT_TRUE(pumpUntil([&] { return lost.calls == 1; }));
  EXPECT_EQ(lost.message(), "Cannot find root device");
  EXPECT_EQ(lost.error->errorCode(), KVXErrorCode::addDeviceFailed);

  // The shared key is the archive's own.
  auto reserved = add({button("FF FF", "23 28", KVXIrLearningCmdType::TO_BE_DETERMINE)});
  ASSERT_TRUE(pumpUntil([&] { return reserved.calls == 1; }));
  EXPECT_EQ(reserved.message(), "Learned command key 65534 is reserved");
  // Still the one request of the add before: the reserved key is refused before the cloud is
  // asked, so no record is created.
  EXPECT_EQ(cloud.requestsTo("/partner/device/addir").size(), 1u);

  cloud.reply("POST", "/partner/device/addir", Reply{500, "{}"});
  auto failed = add({});
  ASSERT_TRUE(pumpUntil([&] { return failed.calls == 1; }));
  EXPECT_EQ(failed.message(), "Bad request");
  EXPECT_EQ(failed.error->errorCode(), KVXErrorCode::addDeviceFailed);

  // A hub cached without a home, with an empty one or without an eid hears nothing.
  auto hubAt = [this](std::string uuid, std::optional<std::int64_t> eid, std::optional<std::string> home) {
    auto d = device(std::move(uuid), eid, std::nullopt);
    d.locationID = std::move(home);
    dataCache().updateDeviceList(d, std::nullopt, KVXSyncEvent::EDC);
  };
  hubAt("homeless-hub", 4, std::nullopt);
  hubAt("empty-home-hub", 5, "");
  hubAt("eidless-hub", std::nullopt, "L1");
  const std::string notUsers = "The hub's home is not one of the user's homes.";
  // The home is checked as well as the eid: the hub without an eid sits in L1, a home of the user,
  // and so reaches the other refusal.
  for (const auto& [root, refusal] :
       std::vector<std::pair<std::string, std::string>>{{"homeless-hub", notUsers},
                                                        {"empty-home-hub", notUsers},
                                                        {"eidless-hub", "The device has no element id."}}) {
    cloudCreates("fan-" + root, root);
    auto refused = add({button("00 35", "01 AF", KVXIrLearningCmdType::POWER_ON)});
    ASSERT_TRUE(pumpUntil([&] { return refused.calls == 1; })) << root;
    EXPECT_EQ(refused.message(), refusal) << root;
  }
  settle();
  // Longer than the ten-second wait, so a join sent late or repeated would be counted below.
  queue->advance(std::chrono::seconds(20));
  EXPECT_EQ(commandCount(), 0u);
}

}  // namespace
