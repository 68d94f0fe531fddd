// Every call that waits beyond its first step (on a hub, the cloud or a
// Bluetooth device), ended by its user's sign-out at each point where it
// waits, whoever signs in next: nobody, a user of the same home, or a user of
// a home of the same id whose hub and keys are its own. One table per road,
// against the real broker, the simulated hub, the loopback cloud and the
// simulated Bluetooth peers, on the manual clock.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dizodi/core/bytes.h"
#include "dizodi/records/account/account_settings.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/cmd.h"
#include "dizodi/records/ble/sarn_certificates.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/records/home/group.h"
#include "dizodi/mesh/secure_key.h"
#include "dizodi/services/automation/automation_services.h"
#include "dizodi/services/camera/linking_services.h"
#include "dizodi/services/home/group_services.h"
#include "dizodi/services/smart/smart_services.h"
#include "dizodi/services/sync/sync_services.h"

#include "services/session/session_rows.h"
#include "support/device_waits_fixture.h"
#include "support/held_answer.h"
#include "support/mesh_light_add.h"
#include "support/simulated_mesh.h"
#include "support/simulated_sarn_device.h"
#include "support/smart_records.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::device;
using dizodi::test::Frame;
using dizodi::test::HeldAnswer;
using dizodi::test::home;
using dizodi::test::MqttMessage;
using dizodi::test::Reply;
using namespace std::chrono_literals;

using dizodi::test::session::Ended;
using dizodi::test::session::Ends;
using dizodi::test::session::expectEndedWith;
using dizodi::test::session::kWhoSignsInNext;
using dizodi::test::session::outcome;
using dizodi::test::session::rowName;
using dizodi::test::session::rowsOfPart;
using dizodi::test::session::trueOutcome;
using dizodi::test::session::WhoSignsInNext;

constexpr const char* kNextToken = "T2-next-user";

// The hub's commands from the `from`th on, without the online announcement
// the library sends every 120 s to the selected home (the announcement timer
// belongs to whoever is signed in, not to a call).
std::vector<MqttMessage> commandsOfCalls(const std::vector<MqttMessage>& all, std::size_t from) {
  const std::vector<std::uint8_t> announcement{0x00, 0x01, 0x01, 0x0a, 0x0b, 0x0c, 0x0d};
  std::vector<MqttMessage> out;
  for (std::size_t k = from; k < all.size(); ++k) {
    if (all[k].topic.ends_with("/49152/cmd") && all[k].payload == announcement) continue;
    out.push_back(all[k]);
  }
  return out;
}

class SessionTableTest;

// A call that waits, brought to one point where it waits.
struct Wait {
  const char* name;
  // Starts the call (its completion: `ended`) and returns once it waits there.
  std::function<void(SessionTableTest&, Ended ended)> start;
  // What the call waited for comes, after the sign-out.
  std::function<void(SessionTableTest&)> arrives;
  // False: the call waits for an answer of the cloud already under way, and
  // ends when that comes.
  bool endsAtTheSignOut = true;
  // True: the flow has no completion (it reports nothing).
  bool reportsNothing = false;
  // True: the reference says its completion is called inside the sign-out
  // (every other one comes from a task posted right after it).
  bool endsInsideTheSignOut = false;
  // How many completions the call has (an activation code's: the code's and
  // the device's).
  std::size_t completions = 1;
  // The one request the call still sends once its service was released (a
  // conversion that cannot finish deletes the smart it made), by its path.
  const char* afterTheRelease = nullptr;
};

class SessionTableTest : public dizodi::test::DeviceWaitsTest,
                         public ::testing::WithParamInterface<std::tuple<std::size_t, WhoSignsInNext>> {
 public:
  SessionTableTest() {
    cloud.reply("POST", "/partner/authen/token/custom", Reply{200, R"({"token":"t-1"})"});
    cloud.reply("POST", "/partner/cloudconfig/generate", Reply{200, R"({"code":"482913","expireIn":120})"});
    cloud.reply("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
    cloud.reply("POST", "/partner/smartcmd/add", Reply{200, R"({"uuid":"c2","smartId":"s1","targetId":"door-1"})"});
    cloud.reply("POST", "/partner/smart/add",
                Reply{200, R"({"uuid":"s2","smid":9,"locId":"L1","type":2,"subType":65})"});
    cloud.reply("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t2","mix":327683})"});
    cloud.reply("POST", "/partner/smarttrigger/update",
                Reply{200, R"({"uuid":"t1","smartId":"s1","devId":"dev-s","mix":327684,"cfm":1})"});
    cloud.reply("POST", "/partner/automation/add", Reply{200, R"({"uuid":"0123456789abcdef0123456789abcdef"})"});
    cloud.reply("POST", "/partner/device/update", Reply{200, R"({"uuid":"light-1"})"});
    cloud.reply("GET", "/partner/linking/get/sp-1", Reply{200, R"({"uuid":"sp-1","service":48})"});
    cloud.reply("POST", "/partner/device/addir",
                Reply{200, R"({"uuid":"fan-1","rootUuid":"hub0000000001","eid":21,"locationId":"L1"})"});
    dizodi::ble::setSarnCertificateSettings({broker.caPem(), std::nullopt});
    signIn(3);
    dataCache().setProductList({zigbeePlug()});
  }
  ~SessionTableTest() override {
    dizodi::ble::setSarnCertificateSettings({});
    dizodi::setAccountSettings({});
  }

  // Home `id` selected, as the app selects it.
  void selectHome(const char* id) {
    dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), id));
  }
  // The app's credentials and the TV-box verification id a Zumbox code needs.
  void configureTvBoxCodes() {
    restContext.key = "key-1";
    restContext.secret = "secret-1";
    dizodi::AccountSettings settings;
    settings.tvBoxVerifyId = "ABCDEFGH";
    dizodi::setAccountSettings(settings);
  }
  // An AC remote of the catalogue, in home L1.
  void cacheAnAcRemoteModel() {
    KVXProductModel model;
    model.productID = "FXAC48150120";
    model.baseInfo = std::vector<std::int64_t>{3, 0};
    model.categoryInfo = std::vector<std::int64_t>{16, 4};
    dataCache().setProductList({zigbeePlug(), model});
    selectHome("L1");
  }

  // A user's home L1 (and L2) as the cache holds it after a sign-in, whose
  // hub has the address `hubEid`: its devices, smart s1 with command c1 and
  // trigger t1, group G1 with member m1, and the Spotify linking.
  void signIn(std::int64_t hubEid) {
    auto& c = dataCache();
    c.setLocationList({home("L1"), home("L2")});
    c.setAllDevices({device(kHub, hubEid, std::nullopt, "L1", kHubProduct),
                     device("light-1", 9, kHub, "L1", kLightProduct), device("door-1", 12, kHub, "L1", kDoorProduct),
                     nextPlug(), smartTarget()});
    c.setSmartList({KVXSmart{.smid = 7, .locID = "L1", .subType = 65, .type = 2, .uuid = "s1"}});
    c.setSmartCmdList({commandC1()});
    c.updateCmdsInSmarts();
    c.setSmartTriggerList({triggerOf("t1")});
    c.updateTriggersInSmarts();
    c.setGroupList({std::make_shared<KVXGroup>(std::nullopt, std::int64_t{0}, std::nullopt, "L1", std::nullopt, 0xC15C,
                                               std::nullopt, std::nullopt, "G1", std::vector<KVXDevice>{})});
    c.setAllGroupMembers({KVXGroupMember(std::nullopt, "light-1", "G1", std::nullopt, std::nullopt, "m1",
                                         std::vector<std::int64_t>{1})});
    c.updateGroupMembersInGroups();
    KVXLinkingInfo spotify;
    spotify.uuid = "sp-1";
    spotify.service = 48;
    spotify.info = KVXLinkingAuthenticateData{};
    spotify.info->id = "acct";
    spotify.extraInfo = KVXLinkingExtraInfo{};
    spotify.extraInfo->credentials = "stored";
    c.setUserLinkings({spotify});
  }
  static KVXProductModel zigbeePlug() {
    KVXProductModel model;
    model.productID = "FXZB063154980";
    return model;
  }
  // The device the smart's records name (no product: any element will do).
  static KVXDevice smartTarget() { return device("dev-s", 6, kHub, "L1"); }
  static KVXSmartCmd commandC1() { return dizodi::test::smartCommandC1("dev-s"); }
  static KVXSmartTrigger triggerOf(std::optional<std::string> uuid) {
    auto t = dizodi::test::smartTrigger("dev-s");
    t.uuid = std::move(uuid);
    t.smartID = "s1";
    return t;
  }

  // The hub's command the call sent last (the `n`th the hub heard).
  MqttMessage sent(std::size_t n) { return command(n); }
  // A frame of a device, as the hub relays it.
  void fromHub(Frame f) { deliver(fromDevice(std::move(f))); }
  // The cloud's change event on the user's event topic.
  void announce(const std::string& json) { deliver(Bytes(json.begin(), json.end()), hub.userEventTopic()); }
  // Holds the cloud's answer to `method path` until released.
  // Each request it holds is counted in `heldArrivals` as it arrives.
  void hold(const char* method, const char* path, Reply reply) {
    cloud.handle(method, path, [arrivals = heldArrivals, answer = held.holding(std::move(reply), [q = queue.get()] {
                   q->post([] {});
                 })](const dizodi::test::RecordedRequest& request) {
      ++*arrivals;
      return answer(request);
    });
  }
  // Answers the first request of `method path` at once with `first`, and
  // holds the answer of the next as hold() does.
  void holdTheSecond(const char* method, const char* path, Reply first, Reply reply) {
    cloud.handle(method, path,
                 [arrivals = heldArrivals, first = std::make_shared<std::optional<Reply>>(std::move(first)),
                  answer = held.holding(std::move(reply), [q = queue.get()] { q->post([] {}); })](
                     const dizodi::test::RecordedRequest& request) {
                   if (*first) return *std::exchange(*first, std::nullopt);
                   ++*arrivals;
                   return answer(request);
                 });
  }
  // The device reports the version 1.4.2 (within its revision) to `asked`.
  void reportVersion(const MqttMessage& asked) {
    deliver(
        hub.replyFrame(asked.payload, KVXIotMessageCmdType::NOTIFY_MSG, block(0x71, dizodi::test::hexText("1.4.2"))),
        hub.userEventTopic());
  }
  void waitForHeld() {
    ASSERT_TRUE(pumpUntil([&] { return held.asked(); }));
  }
  // The cache's sync baseline: its time and the records it names.
  std::string syncInfoText() const {
    const auto info = dataCache().syncInfo();
    std::string out = info.lastUpdate ? std::to_string(info.lastUpdate->time_since_epoch().count()) : "never";
    for (const auto& r : info.lstRecords) out += " " + r.uuid.value_or("?");
    return out;
  }

  // A Zigbee pairing report of one plug.
  static Bytes pairedPlug() {
    Frame f{.head = "0D C3 C3"};
    f.cmdData = "01 00";
    f.blocks = {block(0x20, "0A 0B 0C 00"), block(0x02, dizodi::test::hexText("FXZB063154980")), block(0x05, "00 10")};
    return fromDevice(f);
  }

  using DeviceWaitsTest::advance;
  using DeviceWaitsTest::cached;
  using DeviceWaitsTest::cloud;
  using DeviceWaitsTest::context;
  using DeviceWaitsTest::dataCache;
  using DeviceWaitsTest::deliver;
  using DeviceWaitsTest::hub;
  using DeviceWaitsTest::hubAnswer;
  using DeviceWaitsTest::kHub;
  using DeviceWaitsTest::pumpUntil;
  using DeviceWaitsTest::service;
  using DeviceWaitsTest::tIdOf;

  // The next user's plug-1, in home L2 as the first user's.
  KVXDevice nextPlug() const {
    auto plug = device("plug-1", 20, std::nullopt, "L2", kPlugProduct);
    plug.firmVer = "1.0";
    return plug;
  }

  HeldAnswer held;
  std::shared_ptr<std::atomic<std::size_t>> heldArrivals = std::make_shared<std::atomic<std::size_t>>(0);
  // The smart and automation services, each finding the other as the facade wires them.
  std::shared_ptr<KVXSmartServices> smarts = std::make_shared<KVXSmartServices>(
      context(), KVXSmartServices::Neighbours{{}, {}, [this] { return automations; }});
  std::shared_ptr<KVXAutomationServices> automations = std::make_shared<KVXAutomationServices>(
      context(), [this]() -> std::shared_ptr<KVXiSmartServices> { return smarts; });
  std::shared_ptr<KVXGroupServices> groups = std::make_shared<KVXGroupServices>(context());
  std::shared_ptr<KVXLinkingServices> linkings = std::make_shared<KVXLinkingServices>(context());
  std::shared_ptr<KVXSyncServices> sync;
};

// The hub acknowledges the call's last command.
void hubAcknowledges(SessionTableTest& t) {
  t.hubAnswer(t.hub.commands().back(), KVXIotMessageCmdType::NOTIFY_SUCESSS);
}

// The same on the user's event topic.
void hubAcknowledgesOnTheEventTopic(SessionTableTest& t) {
  t.deliver(t.hub.replyFrame(t.hub.commands().back().payload, KVXIotMessageCmdType::NOTIFY_SUCESSS),
            t.hub.userEventTopic());
}

// The hub acknowledges the first `count` commands it hears from now on (the
// steps before the wait), and no other; its answers carry `blocks`.
void hubAcknowledgesTheFirst(SessionTableTest& t, Bytes blocks = {}, int count = 1) {
  auto heard = std::make_shared<std::atomic<int>>(0);
  t.hub.setScript([&t, heard, blocks, count](const MqttMessage& c, const KVXIotMessage&) {
    std::vector<dizodi::test::HubReply> replies;
    if (++*heard <= count) {
      replies.push_back(
          {t.hub.userNotifyTopic(), t.hub.replyFrame(c.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS, blocks)});
    }
    return replies;
  });
}

// A call that waits for the hub's answer to the `n`th command the hub hears,
// which the hub acknowledges after the sign-out (`arrives`, unless given).
Wait awaitingTheHub(const char* name, std::function<void(SessionTableTest&, Ended)> call, std::size_t n = 1,
                    std::function<void(SessionTableTest&)> arrives = hubAcknowledges) {
  return {name,
          [call, n](SessionTableTest& t, Ended ended) {
            call(t, std::move(ended));
            t.sent(n);
          },
          std::move(arrives)};
}

// The links of a chain that makes smart s2, then its trigger on dev-s (the
// cloud's record, then the hub's binding), then its command on door-1 (the
// hub's binding, then the cloud's record).
enum class SmartLink { smart, triggerRecord, triggerBinding, commandBinding, commandRecord };

// The chain `call` in home L1, brought to `link`, where it waits; what it
// waited for comes after the sign-out.
Wait smartChainLink(const char* name, SmartLink link, std::function<void(SessionTableTest&, Ended)> call) {
  using L = SmartLink;
  return {
      name,
      [link, call](SessionTableTest& t, Ended ended) {
        t.selectHome("L1");
        if (link == L::smart) {
          t.hold("POST", "/partner/smart/add", Reply{200, R"({"uuid":"s2","smid":9,"locId":"L1","type":2})"});
        } else if (link == L::triggerRecord) {
          t.hold("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t2","mix":327683})"});
        } else if (link == L::commandBinding) {
          hubAcknowledgesTheFirst(t);
        } else if (link == L::commandRecord) {
          hubAcknowledgesTheFirst(t, {}, 2);
          t.hold("POST", "/partner/smartcmd/add", Reply{200, R"({"uuid":"c2","smartId":"s2","targetId":"door-1"})"});
        }
        call(t, std::move(ended));
        if (link == L::triggerBinding) {
          t.sent(1);
        } else if (link == L::commandBinding) {
          t.sent(2);
        } else {
          t.waitForHeld();
        }
      },
      [link](SessionTableTest& t) {
        if (link == L::triggerBinding || link == L::commandBinding) return hubAcknowledges(t);
        t.held.release();
      }};
}

// A conversion's link: released there, the conversion cannot finish, and the
// smart s2 it made goes from the cloud again.
Wait deletingTheSmartMade(Wait wait) {
  wait.afterTheRelease = "/partner/smart/delete";
  return wait;
}

// A smart automation of one trigger on dev-s and one command on door-1.
void addTheSmartAutomation(SessionTableTest& t, Ended ended) {
  auto trigger = SessionTableTest::triggerOf(std::nullopt);
  trigger.smartID.reset();
  trigger.locID = "L1";
  auto command = SessionTableTest::commandC1();
  command.uuid.reset();
  command.smartID.reset();
  command.targetID = "door-1";
  t.smarts->addSmartAutomation(std::nullopt, KVXSmartAutomationType::TYPE_NOTIFICATION, {trigger}, {command}, nullptr,
                               nullptr, nullptr, outcome<KVXSmart>(ended));
}

// Automation a1 (dev-s's element 1 turned on turns door-1's element 1 on),
// turned into a smart.
void convertTheAutomation(SessionTableTest& t, Ended ended) {
  KVXAutomation automation;
  automation.uuid = "a1";
  automation.event = 1;
  automation.deviceID = "dev-s";
  automation.element = 1;
  automation.val1 = 2;  // On
  automation.locationID = "L1";
  KVXScenarioTarget door;
  door.id = "door-1";
  door.elements = std::vector<std::int64_t>{1};
  KVXCmd on;
  on.id = "x";
  on.value = KVXScenarioCmdValue{};
  on.value->setCmdType(KVXSmartCmdType::onOff{true});
  on.targets = std::map<std::string, std::vector<KVXScenarioTarget>>{{"t", {door}}};
  automation.cmds = std::map<std::string, KVXCmd>{{"k1", on}};
  t.smarts->convertToSmartAutomationFrom(automation, "Converted", outcome<KVXSmart>(ended));
}

// A trigger on dev-s's element 1 made from its parts, on smart s1.
void addTheTriggerFromItsParts(SessionTableTest& t, Ended ended) {
  t.smarts->addSmartTrigger("s1", KVXAutomationEventType::Notification, {}, "dev-s", 1, "L1", std::nullopt,
                            std::nullopt, KVXSmartTriggerType::OWNER, outcome<KVXSmartTrigger>(ended));
}

// A command on door-1's element 1, by its element ids, on smart s1.
void addTheCommandByElementIds(SessionTableTest& t, Ended ended) {
  KVXSmartCmdValue on;
  on.cmd = std::vector<std::int64_t>{1, 1};
  t.smarts->addSmartCmd("s1", "door-1", {"1"}, on, outcome<KVXSmartCmd>(ended));
}

// The automation service puts a trigger on smart s1: a new one, or t1 again.
void addATriggerThroughTheAutomations(SessionTableTest& t, Ended ended) {
  t.automations->addSmartTrigger(t.dataCache().smartList()[0], KVXAutomationEventType::Notification,
                                 {SessionTableTest::triggerOf(std::nullopt)}, outcome<KVXSmart>(ended));
}
void updateATriggerThroughTheAutomations(SessionTableTest& t, Ended ended) {
  t.automations->updateSmartTrigger(t.dataCache().smartList()[0], KVXAutomationEventType::Notification,
                                    {SessionTableTest::triggerOf("t1")}, outcome<KVXSmart>(ended));
}

// A stair switch's two triggers put on smart s1 through the automation
// service, one after the other: dev-s's, then door-1's.
void addStairTriggersThroughTheAutomations(SessionTableTest& t, Ended ended) {
  auto door = SessionTableTest::triggerOf(std::nullopt);
  door.devID = "door-1";
  t.automations->addSmartTrigger(t.dataCache().smartList()[0], KVXAutomationEventType::StairSwitch,
                                 {SessionTableTest::triggerOf(std::nullopt), door}, outcome<KVXSmart>(ended));
}

// A Zumbox code for home L1.
void generateAZumboxCode(SessionTableTest& t, dizodi::Completion<KVXActiveCode> code, Ended ended) {
  t.configureTvBoxCodes();
  t.service->generateZumboxActiveCode("L1", std::move(code), outcome<KVXDevice>(ended));
}

// A cloud request of the call held until after the sign-out: `prepare` sets
// the call up, `call` starts it.
Wait awaitingTheCloud(const char* name, const char* method, const char* path, Reply reply,
                      std::function<void(SessionTableTest&, Ended)> call,
                      std::function<void(SessionTableTest&)> prepare = {}) {
  return {name,
          [method, path, reply, call, prepare](SessionTableTest& t, Ended ended) {
            if (prepare) prepare(t);
            t.hold(method, path, reply);
            call(t, std::move(ended));
            t.waitForHeld();
          },
          [](SessionTableTest& t) { t.held.release(); }};
}

const std::vector<Wait>& waits() {
  static const std::vector<Wait> all = {
      {"settingsQuery",
       [](SessionTableTest& t, auto ended) {
         t.service->getDeviceSettings("light-1", outcome<std::vector<KVXDeviceSetting>>(ended));
         t.sent(1);
       },
       [](SessionTableTest& t) {
         t.fromHub(Frame{
             .head = "0D 0F 40",
             .tId = SessionTableTest::tIdOf(t.hub.commands()[0]),
             .blocks = {block(dizodi::test::kSizeSetting, "00 09 00 01 00 01"), block(dizodi::test::kAttr, "00 59")}});
       }},
      {"sensorLog",
       [](SessionTableTest& t, auto ended) {
         t.service->getSensorLogOf("door-1", dizodi::wallNow(), std::nullopt, outcome<std::vector<KVXLog>>(ended));
         t.sent(1);
       },
       [](SessionTableTest& t) {
         t.fromHub(Frame{.head = "0D 01 05",
                         .tId = SessionTableTest::tIdOf(t.hub.commands()[0]),
                         .blocks = {block(0x8D, "00 0C 00 01 00 33 07 E8 00 3C"),
                                    block(0x8E, "00 00 00 00 00 01 00 00"), block(0x8F, "00 01 00 0A 00 01")}});
       }},
      awaitingTheHub("firmwareVersion",
                     [](SessionTableTest& t, Ended ended) {
                       KVXDeviceServices::getDeviceFirmwareVersion(t.context(), "light-1", outcome<std::string>(ended));
                     }),
      awaitingTheHub("hubStatus",
                     [](SessionTableTest& t, Ended ended) {
                       t.service->getHubsStatus({t.cached(SessionTableTest::kHub)}, nullptr, 30,
                                                outcome<KVXNetworkStatusMessage>(ended));
                     }),
      awaitingTheHub("zigbeeDongleStatus",
                     [](SessionTableTest& t, Ended ended) {
                       t.service->getZigbeeDongleStatus(*home("L1"), nullptr, 30, outcome<KVXUsbZigbeeStatus>(ended));
                     }),
      {"zigbeeScanBeforeItsConfirmation",
       [](SessionTableTest& t, auto ended) {
         t.service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, t.cached(SessionTableTest::kHub), 60,
                                          outcome<std::vector<KVXMeshScannedDevice>>(ended));
         t.sent(1);
       },
       [](SessionTableTest& t) {
         t.fromHub(Frame{.head = "0E C3 C1", .tId = SessionTableTest::tIdOf(t.hub.commands()[0])});
         t.deliver(SessionTableTest::pairedPlug());
       }},
      {"zigbeeScanAwaitingAReport",
       [](SessionTableTest& t, auto ended) {
         t.service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, t.cached(SessionTableTest::kHub), 60,
                                          outcome<std::vector<KVXMeshScannedDevice>>(ended));
         t.fromHub(Frame{.head = "0E C3 C1", .tId = SessionTableTest::tIdOf(t.sent(1))});
       },
       [](SessionTableTest& t) { t.deliver(SessionTableTest::pairedPlug()); }},
      awaitingTheHub("irHubAvailable",
                     [](SessionTableTest& t, Ended ended) {
                       auto& c = t.dataCache();
                       c.setSelectedLocation(KVXDataManager::findLocation(c.locationList(), "L1"));
                       t.service->getIRHubAvailable(nullptr, 30, outcome<KVXNetworkStatusMessage>(ended));
                     }),
      awaitingTheHub("irLearningMode",
                     [](SessionTableTest& t, Ended ended) {
                       static const auto owner = std::make_shared<int>(0);
                       t.service->setIRRemoteLearningModeFor(KVXProductCategoryType::AC,
                                                             t.cached(SessionTableTest::kHub), owner, true,
                                                             outcome<dizodi::ir::LearningResult>(ended));
                     }),
      // A firmware update: the version query, then the update's address.
      {"firmwareUpdateAwaitingTheVersion",
       [](SessionTableTest& t, auto ended) {
         t.service->requestUpdateFirmwareForDeviceWith("plug-1", outcome<bool>(ended));
         t.sent(1);
       },
       [](SessionTableTest& t) { t.reportVersion(t.hub.commands()[0]); }},
      {"firmwareUpdateAwaitingTheVerdict",
       [](SessionTableTest& t, auto ended) {
         t.service->requestUpdateFirmwareForDeviceWith("plug-1", outcome<bool>(ended));
         t.reportVersion(t.sent(1));
         t.sent(2);
       },
       [](SessionTableTest& t) {
         t.deliver(t.hub.replyFrame(t.hub.commands()[1].payload, KVXIotMessageCmdType::NOTIFY_SUCESSS),
                   t.hub.userEventTopic());
       }},
      {"zigbeeAddRegistering",
       [](SessionTableTest& t, auto ended) {
         t.hold("POST", "/partner/device/add",
                Reply{200, R"([{"uuid":"0a0b0c0d0e0f","rootUuid":"hub0000000001","eid":31,"locationId":"L1"}])"});
         t.service->addZigbeeDevice(dizodi::test::pairedZigbeePlug(), t.cached(SessionTableTest::kHub), nullptr,
                                    outcome<KVXDevice>(ended));
         t.waitForHeld();
       },
       [](SessionTableTest& t) { t.held.release(); }},
      // An activation code: the code request, the wait for the cloud's
      // announcement, and the fetch of the announced device.
      {"activationCodeRequest",
       [](SessionTableTest& t, auto ended) {
         t.hold("POST", "/partner/cloudconfig/generate", Reply{200, R"({"code":"482913","expireIn":120})"});
         t.service->generateDeviceActiveCode("L1", std::string("ABCDEFG"), outcome<KVXActiveCode>(ended),
                                             outcome<KVXDevice>(ended));
         t.waitForHeld();
       },
       [](SessionTableTest& t) {
         t.held.release();
         t.announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
       },
       false, false, false, 2},
      {"activationAwaitingTheDevice",
       [](SessionTableTest& t, auto ended) {
         bool code = false;
         t.service->generateDeviceActiveCode(
             "L1", std::string("ABCDEFG"), [&code](auto, auto) { code = true; }, outcome<KVXDevice>(ended));
         ASSERT_TRUE(t.pumpUntil([&] { return code; }));
       },
       [](SessionTableTest& t) { t.announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})"); }},
      {"activationFetchingTheDevice",
       [](SessionTableTest& t, auto ended) {
         t.hold("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
         bool code = false;
         t.service->generateDeviceActiveCode(
             "L1", std::string("ABCDEFG"), [&code](auto, auto) { code = true; }, outcome<KVXDevice>(ended));
         ASSERT_TRUE(t.pumpUntil([&] { return code; }));
         t.announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
         t.waitForHeld();
       },
       [](SessionTableTest& t) { t.held.release(); }},
      // The smart service's exchanges with the hub of the smart's home or
      // of the device a record names.
      awaitingTheHub(
          "smartModeSet",
          [](SessionTableTest& t, Ended ended) { t.smarts->setSmartTriggerMode("s1", false, 30, trueOutcome(ended)); }),
      awaitingTheHub("smartModeGet",
                     [](SessionTableTest& t, Ended ended) {
                       t.smarts->getSmartTriggerMode("s1", outcome<KVXSmartTriggerMode>(ended));
                     }),
      awaitingTheHub("smartCommandAdd",
                     [](SessionTableTest& t, Ended ended) {
                       KVXSmartCmdValue on;
                       on.cmd = std::vector<std::int64_t>{1, 1};
                       t.smarts->addSmartCmd("s1", "door-1", std::map<std::string, KVXSmartCmdValue>{{"1", on}},
                                             outcome<KVXSmartCmd>(ended));
                     }),
      awaitingTheHub("smartCommandUpdateUnbinding",
                     [](SessionTableTest& t, Ended ended) {
                       t.smarts->updateSmartCmd("s1", SessionTableTest::commandC1(), outcome<KVXSmartCmd>(ended));
                     }),
      awaitingTheHub(
          "smartCommandUpdateBinding",
          [](SessionTableTest& t, Ended ended) {
            hubAcknowledgesTheFirst(t);
            t.smarts->updateSmartCmd("s1", SessionTableTest::commandC1(), outcome<KVXSmartCmd>(ended));
          },
          2),
      awaitingTheHub(
          "smartCommandDelete",
          [](SessionTableTest& t, Ended ended) { t.smarts->deleteSmartCmd("c1", outcome<KVXSmartCmd>(ended)); }),
      awaitingTheHub("smartTriggerAdd",
                     [](SessionTableTest& t, Ended ended) {
                       t.smarts->addSmartTrigger("s1", SessionTableTest::triggerOf(std::nullopt),
                                                 outcome<KVXSmartTrigger>(ended));
                     }),
      awaitingTheHub("smartTriggerUpdateUnbinding",
                     [](SessionTableTest& t, Ended ended) {
                       t.smarts->updateSmartTrigger(t.dataCache().smartList()[0], SessionTableTest::triggerOf("t1"),
                                                    outcome<KVXSmartTrigger>(ended));
                     }),
      awaitingTheHub(
          "smartTriggerUpdateBinding",
          [](SessionTableTest& t, Ended ended) {
            hubAcknowledgesTheFirst(t);
            t.smarts->updateSmartTrigger(t.dataCache().smartList()[0], SessionTableTest::triggerOf("t1"),
                                         outcome<KVXSmartTrigger>(ended));
          },
          2),
      // An automation's resync with the hub of its trigger device, after the
      // cloud took the automation: the resync reports nothing, the add's
      // completion waits for it.
      awaitingTheHub("automationResync",
                     [](SessionTableTest& t, Ended ended) {
                       auto& c = t.dataCache();
                       c.setSelectedLocation(KVXDataManager::findLocation(c.locationList(), "L1"));
                       t.automations->addAutomation(KVXAutomation{.deviceID = "light-1"},
                                                    outcome<KVXAutomation>(ended));
                     }),
      awaitingTheHub("spotifyLinking",
                     [](SessionTableTest& t, Ended ended) {
                       t.linkings->linkingDeviceToSpotifyWith("light-1", std::nullopt, 30, nullptr,
                                                              outcome<bool>(ended));
                     }),
      // The Spotify linking's record of the device and the credentials the
      // device returned, sent to the cloud after the device took the link.
      {"spotifyLinkingRecordingTheDevice",
       [](SessionTableTest& t, Ended ended) {
         t.hold("POST", "/partner/device/update", Reply{200, R"({"uuid":"light-1"})"});
         hubAcknowledgesTheFirst(t);
         t.linkings->linkingDeviceToSpotifyWith("light-1", std::nullopt, 30, nullptr, outcome<bool>(ended));
         t.waitForHeld();
       },
       [](SessionTableTest& t) { t.held.release(); }},
      {"spotifyLinkingSendingTheCredentials",
       [](SessionTableTest& t, Ended ended) {
         t.hold("POST", "/partner/linking/spotify/sync-credentials", Reply{200, "{}"});
         const std::string credentials = "fresh-creds";
         Bytes block{0xE1, 0x00, static_cast<std::uint8_t>(credentials.size())};
         block.insert(block.end(), credentials.begin(), credentials.end());
         hubAcknowledgesTheFirst(t, block);
         t.linkings->linkingDeviceToSpotifyWith("light-1", std::string("pw"), 30, nullptr, outcome<bool>(ended));
         t.waitForHeld();
       },
       [](SessionTableTest& t) { t.held.release(); }},
      awaitingTheHub("groupBinding",
                     [](SessionTableTest& t, Ended ended) {
                       t.groups->updateGroupMemberElement({1}, "light-1", "G1", nullptr,
                                                          outcome<KVXGroupMember>(ended));
                     }),
      awaitingTheHub("groupUnbinding",
                     [](SessionTableTest& t, Ended ended) {
                       t.groups->removeGroupMember("light-1", "G1", nullptr, outcome<KVXGroupMember>(ended));
                     }),
      // A certificate update over MQTT: each part is acknowledged on the
      // event topic before the next goes.
      awaitingTheHub(
          "certificateOverMqtt",
          [](SessionTableTest& t, Ended ended) {
            t.service->sendCertficateViaMqttToDeviceWith("plug-1", std::nullopt, trueOutcome(ended));
          },
          1, hubAcknowledgesOnTheEventTopic),
      // A sync run of a sync service the app kept, awaiting the cloud's change
      // records while another run was asked for: it reports nothing.
      {"syncRunAwaitingTheChangeRecords",
       [](SessionTableTest& t, Ended) {
         t.hold("GET", "/partner/syncinfo/get", Reply{200, "[]"});
         t.sync = KVXSyncServices::make(t.context(), nullptr);
         t.sync->syncSinceLastUpdate();
         t.waitForHeld();
         t.sync->syncSinceLastUpdate();
       },
       [](SessionTableTest& t) { t.held.release(); }, true, true},
      // A sync run awaiting the details of five devices new in the cloud's
      // change records: four are under way (held), the fifth and the checks
      // of the cached entities no record names wait their turn.
      {"syncRunAwaitingDetails",
       [](SessionTableTest& t, Ended) {
         const auto record = [](const std::string& uuid) {
           return nlohmann::json{
               {"entity", 1}, {"entityId", uuid}, {"uuid", uuid}, {"updatedAt", "2024-03-05T07:08:09.000Z"}};
         };
         auto listed = nlohmann::json::array({record("light-1")});
         t.dataCache().setSyncInfo(
             {dizodi::wallNow(), *dizodi::json::tryDecode<std::vector<KVXSyncEntityRecord>>(listed)});
         for (const char* uuid : {"new-1", "new-2", "new-3", "new-4", "new-5"}) {
           listed.push_back(record(uuid));
           t.hold("GET", (std::string("/partner/device/get/") + uuid).c_str(),
                  Reply{200, std::string(R"({"uuid":")") + uuid + R"(","locationId":"L1"})"});
         }
         t.cloud.reply("GET", "/partner/syncinfo/get", Reply{200, listed.dump()});
         t.sync = KVXSyncServices::make(t.context(), nullptr);
         t.sync->syncSinceLastUpdate();
         ASSERT_TRUE(t.pumpUntil([&] { return *t.heldArrivals == 4 && t.sync->fetchesWaiting() > 0; }));
       },
       [](SessionTableTest& t) { t.held.release(); }, true, true},
      // A learned fan remote the cloud registered, announced to its hub.
      awaitingTheHub("irFanRemoteAnnounced",
                     [](SessionTableTest& t, Ended ended) {
                       t.service->addIrFanRemote({}, "Fan", nullptr, t.cached(SessionTableTest::kHub),
                                                 outcome<KVXDevice>(ended));
                     }),
      // A catalogue IR remote: its registration (the announcement to its
      // hub follows the completion).
      awaitingTheCloud(
          "irRemoteRegistering", "POST", "/partner/device/add",
          Reply{200, R"([{"uuid":"ir-1","rootUuid":"hub0000000001","eid":21,"locationId":"L1"}])"},
          [](SessionTableTest& t, Ended ended) {
            KVXIrRemoteInfo remote;
            remote.rid = 5;
            remote.modes = std::vector<std::int64_t>{1, 0};
            remote.fans = std::vector<std::int64_t>{0};
            t.service->addIrRemote(KVXIrProtocolCtlType::KVIrPrtcAc, remote, KVXManufacturer::SAMSUNG, "AC",
                                   KVXProductType::IR_AirCondition_Remote, nullptr, t.cached(SessionTableTest::kHub),
                                   outcome<KVXDevice>(ended));
          },
          [](SessionTableTest& t) { t.cacheAnAcRemoteModel(); }),
      // A firmware check: the device's version, then the cloud's latest.
      {"firmwareCheckAwaitingTheVersion",
       [](SessionTableTest& t, auto ended) {
         t.service->checkFirmwareIsLatestWith("plug-1", outcome<dizodi::device::FirmwareCheck>(ended));
         t.sent(1);
       },
       [](SessionTableTest& t) { t.reportVersion(t.hub.commands()[0]); }},
      awaitingTheCloud("firmwareCheckAwaitingTheLatest", "POST", "/api/cloudconfig/getVerLatestName",
                       Reply{200, "1.5.2", "text/plain"}, [](SessionTableTest& t, Ended ended) {
                         t.service->checkFirmwareIsLatestWith("plug-1", outcome<dizodi::device::FirmwareCheck>(ended));
                         t.reportVersion(t.sent(1));
                       }),
      // An update to a named firmware: the version query, then the update's address.
      {"firmwareUpdateToAFirmwareAwaitingTheVersion",
       [](SessionTableTest& t, auto ended) {
         t.service->requestUpdateFirmwareForDeviceWith("plug-1", "1.5.2", outcome<bool>(ended));
         t.sent(1);
       },
       [](SessionTableTest& t) { t.reportVersion(t.hub.commands()[0]); }},
      {"firmwareUpdateToAFirmwareAwaitingTheVerdict",
       [](SessionTableTest& t, auto ended) {
         t.service->requestUpdateFirmwareForDeviceWith("plug-1", "1.5.2", outcome<bool>(ended));
         t.reportVersion(t.sent(1));
         t.sent(2);
       },
       [](SessionTableTest& t) {
         t.deliver(t.hub.replyFrame(t.hub.commands()[1].payload, KVXIotMessageCmdType::NOTIFY_SUCESSS),
                   t.hub.userEventTopic());
       }},
      // A Zumbox code: the code request, the wait for the cloud's
      // announcement, and the fetch of the announced device.
      {"zumboxCodeRequest",
       [](SessionTableTest& t, auto ended) {
         t.hold("POST", "/partner/cloudconfig/generate", Reply{200, R"({"code":"482913","expireIn":120})"});
         generateAZumboxCode(t, outcome<KVXActiveCode>(ended), ended);
         t.waitForHeld();
       },
       [](SessionTableTest& t) {
         t.held.release();
         t.announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
       },
       false, false, false, 2},
      {"zumboxAwaitingTheDevice",
       [](SessionTableTest& t, auto ended) {
         bool code = false;
         generateAZumboxCode(t, [&code](auto, auto) { code = true; }, ended);
         ASSERT_TRUE(t.pumpUntil([&] { return code; }));
       },
       [](SessionTableTest& t) { t.announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})"); }},
      {"zumboxFetchingTheDevice",
       [](SessionTableTest& t, auto ended) {
         t.hold("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
         bool code = false;
         generateAZumboxCode(t, [&code](auto, auto) { code = true; }, ended);
         ASSERT_TRUE(t.pumpUntil([&] { return code; }));
         t.announce(R"({"event":"EDC","id":"box-1","fromid":"ffff0001"})");
         t.waitForHeld();
       },
       [](SessionTableTest& t) { t.held.release(); }},
      // A trigger made from its parts: the cloud's record, then the hub's binding.
      awaitingTheCloud("smartTriggerFromItsPartsRecording", "POST", "/partner/smarttrigger/add",
                       Reply{200, R"({"uuid":"t2","mix":327683})"}, addTheTriggerFromItsParts),
      awaitingTheHub("smartTriggerFromItsPartsBinding", addTheTriggerFromItsParts),
      // A command by element ids: the hub's binding, then the cloud's record.
      awaitingTheHub("smartCommandByElementIdsBinding", addTheCommandByElementIds),
      awaitingTheCloud(
          "smartCommandByElementIdsRecording", "POST", "/partner/smartcmd/add",
          Reply{200, R"({"uuid":"c2","smartId":"s1","targetId":"door-1"})"}, addTheCommandByElementIds,
          [](SessionTableTest& t) { hubAcknowledgesTheFirst(t); }),
      // The automation service's triggers, through the smart service: an
      // add's record and binding, an update's unbinding, record and binding.
      awaitingTheCloud("automationTriggerAddRecording", "POST", "/partner/smarttrigger/add",
                       Reply{200, R"({"uuid":"t2","mix":327683})"}, addATriggerThroughTheAutomations),
      awaitingTheHub("automationTriggerAddBinding", addATriggerThroughTheAutomations),
      // The second link of a stair switch's chain: its trigger's record and binding.
      {"automationStairSecondTriggerRecording",
       [](SessionTableTest& t, Ended ended) {
         hubAcknowledgesTheFirst(t);
         t.holdTheSecond("POST", "/partner/smarttrigger/add", Reply{200, R"({"uuid":"t2","mix":327683})"},
                         Reply{200, R"({"uuid":"t3","mix":327683})"});
         addStairTriggersThroughTheAutomations(t, std::move(ended));
         t.waitForHeld();
       },
       [](SessionTableTest& t) { t.held.release(); }},
      awaitingTheHub(
          "automationStairSecondTriggerBinding",
          [](SessionTableTest& t, Ended ended) {
            hubAcknowledgesTheFirst(t);
            addStairTriggersThroughTheAutomations(t, std::move(ended));
          },
          2),
      awaitingTheHub("automationTriggerUpdateUnbinding", updateATriggerThroughTheAutomations),
      awaitingTheCloud(
          "automationTriggerUpdateRecording", "POST", "/partner/smarttrigger/update",
          Reply{200, R"({"uuid":"t1","smartId":"s1","devId":"dev-s","mix":327684,"cfm":1})"},
          updateATriggerThroughTheAutomations, [](SessionTableTest& t) { hubAcknowledgesTheFirst(t); }),
      awaitingTheHub(
          "automationTriggerUpdateBinding",
          [](SessionTableTest& t, Ended ended) {
            hubAcknowledgesTheFirst(t);
            updateATriggerThroughTheAutomations(t, std::move(ended));
          },
          2),
      // The two chains that make a smart with its trigger and its command: a
      // row per link.
      smartChainLink("smartAutomationMakingTheSmart", SmartLink::smart, addTheSmartAutomation),
      smartChainLink("smartAutomationRecordingTheTrigger", SmartLink::triggerRecord, addTheSmartAutomation),
      smartChainLink("smartAutomationBindingTheTrigger", SmartLink::triggerBinding, addTheSmartAutomation),
      smartChainLink("smartAutomationBindingTheCommand", SmartLink::commandBinding, addTheSmartAutomation),
      smartChainLink("smartAutomationRecordingTheCommand", SmartLink::commandRecord, addTheSmartAutomation),
      deletingTheSmartMade(smartChainLink("conversionMakingTheSmart", SmartLink::smart, convertTheAutomation)),
      deletingTheSmartMade(
          smartChainLink("conversionRecordingTheTrigger", SmartLink::triggerRecord, convertTheAutomation)),
      deletingTheSmartMade(
          smartChainLink("conversionBindingTheTrigger", SmartLink::triggerBinding, convertTheAutomation)),
      deletingTheSmartMade(
          smartChainLink("conversionBindingTheCommand", SmartLink::commandBinding, convertTheAutomation)),
      deletingTheSmartMade(
          smartChainLink("conversionRecordingTheCommand", SmartLink::commandRecord, convertTheAutomation)),
      // A Spotify unlink awaiting the device's answer through its hub.
      awaitingTheHub("spotifyUnlinking",
                     [](SessionTableTest& t, Ended ended) {
                       t.linkings->unlinkDeviceToSpotifyWith("light-1", 30, nullptr, outcome<bool>(ended));
                     }),
  };
  return all;
}

// A sign-out at the point where the call waits ends it there, once, with
// "You are not logged in" and no value. What it waited for comes afterwards
// and every time limit passes: nothing more reaches the cloud or the hub for
// it (the next command the hub hears is a later marker of the next user's),
// and no request carries the next user's token.
TEST_P(SessionTableTest, ASignOutEndsTheCallWhereItWaits) {
  const Wait& wait = waits()[std::get<0>(GetParam())];
  const WhoSignsInNext next = std::get<1>(GetParam());
  auto endsHeld = std::make_shared<Ends>();
  Ends& ends = *endsHeld;
  wait.start(*this, Ends::recorder(endsHeld));
  if (HasFatalFailure()) return;
  const auto callsBefore = ends.errors.size();
  const auto commandsBefore = hub.commands().size();
  // The requests the cloud holds count too (it counts a request once its
  // answer goes).
  const auto requestsBefore = cloud.requestCount() + *heldArrivals;
  // The smarts of the home as the user leaves it (a smart a chain made too).
  const auto homesSmarts = dataCache().smartList();

  signOut(next == WhoSignsInNext::nobody ? std::nullopt : std::optional<std::string>(kNextToken));
  const auto endedInsideTheSignOut = ends.errors.size() - callsBefore;
  // The next user's home L1; in the last case its hub of the same id has an
  // address of its own. A user of the same home sees the home's smarts.
  const std::int64_t nextHubEid = next == WhoSignsInNext::ownHubSameHomeId ? 5 : 3;
  if (next != WhoSignsInNext::nobody) {
    signIn(nextHubEid);
    dataCache().setSyncInfo({dizodi::wallNow() - 1h, {}});
  }
  if (next == WhoSignsInNext::sameHome) {
    dataCache().setSmartList(std::vector<KVXSmart>(homesSmarts.begin(), homesSmarts.end()));
    dataCache().updateCmdsInSmarts();
    dataCache().updateTriggersInSmarts();
  }
  const auto nextUsersSyncInfo = syncInfoText();
  const auto expected = callsBefore + (wait.reportsNothing ? 0 : wait.completions);
  if (wait.endsAtTheSignOut && !wait.reportsNothing) {
    // Called inside the sign-out only where the reference says so; every
    // other completion comes from a task posted right after it.
    EXPECT_EQ(endedInsideTheSignOut, wait.endsInsideTheSignOut ? expected - callsBefore : 0U)
        << "completions called inside the sign-out";
    queue->runReady();
    EXPECT_EQ(ends.errors.size(), expected) << "not ended by the task posted right after the sign-out";
  }
  const auto endedWithoutValue = [&] {
    ASSERT_TRUE(pumpUntil([&] { return ends.errors.size() >= expected; }));
    expectEndedWith(ends, callsBefore, "You are not logged in");
  };
  if (wait.endsAtTheSignOut) endedWithoutValue();
  if (HasFatalFailure()) return;

  wait.arrives(*this);
  if (!wait.endsAtTheSignOut) endedWithoutValue();
  if (HasFatalFailure()) return;
  settleAll(cloud);
  advance(150s);
  settleAll(cloud);
  EXPECT_EQ(ends.errors.size(), expected);
  // Nothing the call read is stored into the cache of whoever came next: a
  // sync run stores neither change records nor a time.
  EXPECT_EQ(syncInfoText(), nextUsersSyncInfo);

  // A marker the library sends now reaches the hub after anything the call
  // sent; the next user's own request is the next command the hub hears.
  settle();
  EXPECT_TRUE(commandsOfCalls(hub.commands(), commandsBefore).empty());
  if (next != WhoSignsInNext::nobody) {
    const auto heard = hub.commands().size();
    service->requestStateAndSettingOf(device(kHub, nextHubEid, std::nullopt, "L1", kHubProduct));
    const auto marker = command(heard + 1);
    EXPECT_EQ(marker.topic, topic("dev/L1/" + std::to_string(nextHubEid) + "/cmd"));
    EXPECT_EQ(KVXIotMessage(marker.payload).cmdSection, KVXIotMessageSectionCmd::State);
    settle();
    EXPECT_EQ(commandsOfCalls(hub.commands(), commandsBefore).size(), 1U);
  }

  const auto requests = cloud.requests();
  EXPECT_EQ(requests.size(), requestsBefore);
  for (std::size_t k = requestsBefore; k < requests.size(); ++k) ADD_FAILURE() << "sent: " << requests[k].target;
  for (const auto& r : requests) {
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kNextToken), std::string::npos) << name;
    EXPECT_EQ(r.body.find(kNextToken), std::string::npos);
  }
}

class SessionTableReleaseTest : public SessionTableTest {
 protected:
  // The app lets go of services (`release`) while the call waits: the call
  // ends there, once, with "The library instance of this service is gone" (a
  // flow that reports nothing ends silently), and what it waited for, coming
  // afterwards, touches nothing of a freed service (AddressSanitizer
  // watches) and sends nothing more to the hub or the cloud.
  void expectEndedByTheRelease(const Wait& wait, const std::function<void()>& release);
};

TEST_P(SessionTableReleaseTest, ReleasingTheServiceEndsTheCallWhereItWaits) {
  const Wait& wait = waits()[std::get<0>(GetParam())];
  if (std::string(wait.name) == "firmwareVersion") GTEST_SKIP() << "a static call: no service to release";
  expectEndedByTheRelease(wait, [&] {
    service.reset();
    smarts.reset();
    automations.reset();
    groups.reset();
    linkings.reset();
    sync.reset();
  });
}

// A trigger the automation service sends through the smart service belongs
// to both: the app's release of the automation service alone ends it, and
// the smart service the app kept sends nothing more for it.
class AutomationTriggerReleaseTest : public SessionTableReleaseTest {};

TEST_P(AutomationTriggerReleaseTest, ReleasingTheAutomationsAloneEndsTheTriggerTheySend) {
  expectEndedByTheRelease(waits()[std::get<0>(GetParam())], [&] { automations.reset(); });
}

// The rows of the triggers sent through the automation service.
std::vector<std::size_t> automationTriggerRows() {
  std::vector<std::size_t> rows;
  for (std::size_t k = 0; k < waits().size(); ++k) {
    const std::string name = waits()[k].name;
    if (name.starts_with("automationTrigger") || name.starts_with("automationStair")) rows.push_back(k);
  }
  return rows;
}

void SessionTableReleaseTest::expectEndedByTheRelease(const Wait& wait, const std::function<void()>& release) {
  auto endsHeld = std::make_shared<Ends>();
  Ends& ends = *endsHeld;
  wait.start(*this, Ends::recorder(endsHeld));
  if (HasFatalFailure()) return;
  const auto callsBefore = ends.errors.size();
  const auto commandsBefore = hub.commands().size();
  const auto recordedBefore = cloud.requestCount();
  const auto requestsBefore = recordedBefore + *heldArrivals;
  const auto syncInfoBefore = syncInfoText();

  release();
  queue->runReady();
  const auto expected = callsBefore + (wait.reportsNothing ? 0 : wait.completions);
  if (wait.endsAtTheSignOut) {
    EXPECT_EQ(ends.errors.size(), expected) << "not ended at the release";
  }
  wait.arrives(*this);
  settleAll(cloud);
  advance(150s);
  settleAll(cloud);
  ASSERT_EQ(ends.errors.size(), expected);
  expectEndedWith(ends, callsBefore, "The library instance of this service is gone");
  if (HasFatalFailure()) return;
  EXPECT_EQ(syncInfoText(), syncInfoBefore);
  settle();
  EXPECT_TRUE(commandsOfCalls(hub.commands(), commandsBefore).empty());
  auto requests = cloud.requests();
  if (wait.afterTheRelease) {
    // The request sent after the release, recorded in whichever order with
    // the held answers that came then, is taken out once.
    const auto sent = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(recordedBefore), requests.end(),
                                   [&](const auto& r) { return r.target.starts_with(wait.afterTheRelease); });
    ASSERT_NE(sent, requests.end()) << "not sent: " << wait.afterTheRelease;
    EXPECT_NE(sent->body.find("s2"), std::string::npos) << sent->body;
    requests.erase(sent);
  }
  for (std::size_t k = requestsBefore; k < requests.size(); ++k) ADD_FAILURE() << "sent: " << requests[k].target;
}

std::string waitName(const ::testing::TestParamInfo<std::tuple<std::size_t, WhoSignsInNext>>& info) {
  return rowName(waits()[std::get<0>(info.param)].name, std::get<1>(info.param));
}

// The rows in six parts, each a CTest entry of its own: every row starts a
// broker of its own, so the whole table takes minutes on a loaded machine,
// which one entry's time limit does not allow for.
INSTANTIATE_TEST_SUITE_P(EachWaitPart1, SessionTableTest, rowsOfPart(waits().size(), 0, 6), waitName);
INSTANTIATE_TEST_SUITE_P(EachWaitPart2, SessionTableTest, rowsOfPart(waits().size(), 1, 6), waitName);
INSTANTIATE_TEST_SUITE_P(EachWaitPart3, SessionTableTest, rowsOfPart(waits().size(), 2, 6), waitName);
INSTANTIATE_TEST_SUITE_P(EachWaitPart4, SessionTableTest, rowsOfPart(waits().size(), 3, 6), waitName);
INSTANTIATE_TEST_SUITE_P(EachWaitPart5, SessionTableTest, rowsOfPart(waits().size(), 4, 6), waitName);
INSTANTIATE_TEST_SUITE_P(EachWaitPart6, SessionTableTest, rowsOfPart(waits().size(), 5, 6), waitName);
INSTANTIATE_TEST_SUITE_P(EachWait, SessionTableReleaseTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, waits().size()),
                                            ::testing::Values(WhoSignsInNext::nobody)),
                         [](const auto& info) { return std::string(waits()[std::get<0>(info.param)].name); });
INSTANTIATE_TEST_SUITE_P(EachTrigger, AutomationTriggerReleaseTest,
                         ::testing::Combine(::testing::ValuesIn(automationTriggerRows()),
                                            ::testing::Values(WhoSignsInNext::nobody)),
                         [](const auto& info) { return std::string(waits()[std::get<0>(info.param)].name); });

// ---- the Bluetooth flows: a locate, a firmware update, the scans, a mesh
// add and a certificate update ----

class MeshSessionTableTest;

// A Bluetooth flow brought to one point where it waits. Its completion
// reports whether it had a value (a found node, an added device, a true
// update) and its error; a locate's end carries neither. The peer it talks
// to is the mesh node unless the flow names another (`watched`).
struct BleWait {
  const char* name;
  bool endsWithError;  // false: the completion has no error to carry
  std::function<void(MeshSessionTableTest&, Ended ended)> start;
  // What the flow waited for comes, after the sign-out.
  std::function<void(MeshSessionTableTest&)> arrives;
  // True: the reference says its completion is called inside the sign-out.
  bool endsInsideTheSignOut = false;
};

// A provisioned light's proxy advertisement.
dizodi::platform::ble::Advertisement proxyAdvertisement(const std::string& product) {
  dizodi::platform::ble::Advertisement ad;
  ad.localName = product;
  ad.serviceUuids = {"1828"};
  return ad;
}

// An unprovisioned light's advertisement.
dizodi::platform::ble::Advertisement unprovisionedAdvertisement(const std::string& product) {
  dizodi::platform::ble::Advertisement ad;
  ad.localName = product;
  ad.serviceData = {{"1827", std::vector<std::uint8_t>(18, 0x07)}};
  ad.serviceUuids = {"1827"};
  return ad;
}

class MeshSessionTableTest : public dizodi::test::DeviceWaitsTest,
                             public ::testing::WithParamInterface<std::tuple<std::size_t, WhoSignsInNext>> {
 public:
  MeshSessionTableTest() {
    setMeshSecureKeyDeriver([](std::uint16_t) { return dizodi::test::mesh_light::kFakeKey; });
    KVXProductModel model;
    model.productID = kLightProduct;
    model.addressType = 1;
    dataCache().setProductList({model});
    dataCache().setAllDevices({meshHub(0xEE), device("light-1", 9, kHub, "L1", kLightProduct)});
    dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
    node = dizodi::test::SimulatedMeshNode::make(*bt.get(), "node", {0x42}, dizodi::test::mesh_light::composition());
    node->enableOta();
    watched = node->peripheral();
    cloud.reply("POST", "/partner/device/add", Reply{200, R"([{"uuid":"0a0b0c0d0e","productId":"FXBMLIGH07827652"}])"});
    dizodi::ble::setSarnCertificateSettings({broker.caPem(), std::nullopt});
  }
  ~MeshSessionTableTest() override {
    service.reset();
    setMeshSecureKeyDeriver(nullptr);
    dizodi::ble::setSarnCertificateSettings({});
  }

  // The hub answers each status request of a mesh add with the next free
  // address 5 (`answers`), or stays silent.
  void hubHasAddressFive(bool answers) {
    hubReplies([answers](const MqttMessage& c) {
      std::vector<Bytes> out;
      if (answers) out.push_back(nextAddressFive(c));
      return out;
    });
  }
  static Bytes nextAddressFive(const MqttMessage& asked) {
    return fromDevice(
        Frame{.head = "0E C2 C0", .cmdData = "00 05", .tId = tIdOf(asked), .blocks = {block(0x40, "00 03")}});
  }
  // A Wi-Fi+BLE plug of home L1, cached, and its simulated device (the one
  // watched), which takes the configured certificate.
  void cachePlugWithItsDevice() {
    auto plug = device("plug-1", 7, std::nullopt, "L1", kPlugProduct);
    plug.mac = "A4C138010203";
    dataCache().updateDevice(plug);
    const auto cachedModels = dataCache().productList();
    std::vector<KVXProductModel> products(cachedModels.begin(), cachedModels.end());
    products.emplace_back().productID = kPlugProduct;
    dataCache().setProductList(products);
    dizodi::test::SimulatedSarnDevice::Expected expected;
    expected.httpsCertificate = dizodi::ble::certificateBody(broker.caPem());
    sarn = std::make_unique<dizodi::test::SimulatedSarnDevice>(*bt.get(), kPlugProduct, expected);
    watched = sarn->peripheral();
  }

  // The plug advertises for 4 seconds (a pick scan's tick passes).
  void sarnAdvertises() {
    sarn->advertise();
    advance(4s);
  }

  // Home L1's hub, whose mesh network key is 16 bytes of `netKey`.
  static KVXDevice meshHub(std::uint8_t netKey) {
    auto hubRecord = device(kHub, 3, std::nullopt, "L1", kHubProduct);
    BleMesh keys;
    keys.networkKeys = std::vector<std::string>{bytesToHexString(dizodi::test::mesh_light::key(netKey))};
    keys.appKeys = std::vector<std::string>{};
    for (std::uint8_t n = 0xA0; n <= 0xA4; ++n) {
      keys.appKeys->push_back(bytesToHexString(dizodi::test::mesh_light::key(netKey == 0xEE ? n : n + 0x10)));
    }
    keys.uuid = "hub-mesh";
    KVXDeviceExtraInfo extra;
    extra.bleMesh = keys;
    hubRecord.extraInfo = extra;
    hubRecord.srcAddr = 0x0102;
    return hubRecord;
  }
  KVXMeshScannedDevice scannedNode() const {
    KVXMeshScannedDevice s;
    s.id = kLightProduct;
    s.device = dizodi::platform::mesh::UnprovisionedDevice::fromAdvertisement(node->unprovisionedAdvertisement());
    s.peripheral = node->peripheral();
    s.productType = KVXProductType::BM_Light_Bulb;
    return s;
  }

  // After the sign-out or the release: the flow ended once (with `error`
  // where its completion carries one); what it waited for comes and its
  // time-outs pass, and nothing more ends it, is written to the peer or goes
  // to the hub or the cloud.
  void expectTheFlowEndedOnce(const BleWait& wait, const Ends& ends, const std::string& error,
                              std::size_t commandsBefore, std::size_t requestsBefore);

  using DeviceWaitsTest::advance;
  using DeviceWaitsTest::cached;
  using DeviceWaitsTest::kHub;
  using DeviceWaitsTest::kLightProduct;
  using DeviceWaitsTest::queue;
  using DeviceWaitsTest::service;

  using DeviceWaitsTest::cloud;
  using DeviceWaitsTest::command;
  using DeviceWaitsTest::deliver;
  using DeviceWaitsTest::hub;
  using DeviceWaitsTest::pumpUntil;

  dizodi::test::SimulatedAdapter::Scoped bt;
  dizodi::test::SimulatedMeshStack::Scoped stack;
  std::shared_ptr<dizodi::test::SimulatedMeshNode> node;
  std::unique_ptr<dizodi::test::SimulatedSarnDevice> sarn;
  std::shared_ptr<dizodi::test::SimulatedPeripheral> watched;
  HeldAnswer held;
};

// A mesh add of the scanned node through home L1's hub.
void addTheNode(MeshSessionTableTest& t, Ended ended) {
  t.service->addMeshDevice(t.scannedNode(), t.cached(MeshSessionTableTest::kHub), nullptr, outcome<KVXDevice>(ended));
}

const std::vector<BleWait>& bleWaits() {
  static const std::vector<BleWait> all = {
      {"meshLocate", false,
       [](MeshSessionTableTest& t, auto ended) {
         auto started = std::make_shared<bool>(false);
         t.service->locateMeshDevice(
             t.scannedNode(), t.cached(MeshSessionTableTest::kHub), [started] { *started = true; },
             [ended] { ended(false, std::nullopt); });
         t.queue->runReady();
         ASSERT_TRUE(*started);
       },
       [](MeshSessionTableTest& t) { t.advance(1s); }},
      {"meshFirmwareScan", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.service->scanOTADeviceWith(t.cached("light-1"), nullptr,
                                      outcome<std::shared_ptr<dizodi::platform::ble::Peripheral>>(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) {
         t.bt->advertise(t.node->peripheral(), proxyAdvertisement(MeshSessionTableTest::kLightProduct), -50);
         t.advance(6s);
       }},
      {"meshFirmwareUpdate", false,
       [](MeshSessionTableTest& t, auto ended) {
         t.service->startOTAFor(t.cached("light-1"), t.node->peripheral(), Bytes(33, 0x5A), nullptr,
                                [ended](bool ok) { ended(ok, std::nullopt); });
         // The node is joined again and takes the start message.
         for (int i = 0; i < 5 && !t.node->ota.started; ++i) t.advance(1s);
         ASSERT_TRUE(t.node->ota.started);
       },
       [](MeshSessionTableTest& t) {
         for (int i = 0; i < 12; ++i) t.advance(1s);
       },
       true},
      {"bleScan", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.service->scanAvailableBleDevice(10, outcome<KVXMeshScannedDevice>(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) {
         t.bt->advertise(t.node->peripheral(), unprovisionedAdvertisement(MeshSessionTableTest::kLightProduct), -50);
         t.advance(1s);
       }},
      // The list scan of unprovisioned devices, and the pick scan of one
      // product's proxies: the light advertises after the sign-out and the
      // scans' time-outs pass.
      {"bleScanList", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.service->scanAvailableBleDevices(std::nullopt, 10, nullptr,
                                            outcome<std::vector<KVXMeshScannedDevice>>(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) {
         t.bt->advertise(t.node->peripheral(), unprovisionedAdvertisement(MeshSessionTableTest::kLightProduct), -50);
         t.advance(11s);
       }},
      {"meshProxyScan", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.service->scanMeshBleDeviceWith(std::string(MeshSessionTableTest::kLightProduct), 10,
                                          outcome<KVXMeshScannedDevice>(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) {
         t.bt->advertise(t.node->peripheral(), proxyAdvertisement(MeshSessionTableTest::kLightProduct), -50);
         t.advance(4s);
       }},
      // The Wi-Fi+BLE scans while they scan: the list form (its first
      // device's completion, then its list) and the pick form. The plug
      // advertises after the sign-out and the scans' time-outs pass.
      {"sarnScanFirstDevice", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.cachePlugWithItsDevice();
         t.service->scanAvailableSarnDevices(std::nullopt, 10, nullptr, outcome<KVXMeshScannedDevice>(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) { t.sarnAdvertises(); }},
      {"sarnScanList", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.cachePlugWithItsDevice();
         t.service->scanAvailableSarnDevices(std::nullopt, 10, outcome<std::vector<KVXMeshScannedDevice>>(ended),
                                             nullptr);
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) { t.sarnAdvertises(); }},
      {"sarnScanPick", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.cachePlugWithItsDevice();
         t.service->scanAvailableSarnDevice(10, outcome<KVXMeshScannedDevice>(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) { t.sarnAdvertises(); }},
      // A mesh add: its wait for the hub's next free address, the proxy's
      // opening after the light was provisioned, and its registration.
      {"meshAddAwaitingTheHub", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.hubHasAddressFive(false);
         addTheNode(t, ended);
         t.command(1);
       },
       [](MeshSessionTableTest& t) {
         t.deliver(MeshSessionTableTest::nextAddressFive(t.hub.commands()[0]));
         t.advance(4s);
       }},
      {"meshAddProvisioned", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.hubHasAddressFive(true);
         addTheNode(t, ended);
         ASSERT_TRUE(t.pumpUntil([&] { return t.node->address.has_value(); }));
       },
       [](MeshSessionTableTest& t) { t.advance(4s); }},
      {"meshAddRegistering", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.hubHasAddressFive(true);
         t.cloud.handle("POST", "/partner/device/add",
                        t.held.holding(Reply{200, R"([{"uuid":"0a0b0c0d0e","productId":"FXBMLIGH07827652"}])"},
                                       [q = t.queue.get()] { q->post([] {}); }));
         addTheNode(t, ended);
         ASSERT_TRUE(t.pumpUntil([&] { return t.node->address.has_value(); }));
         t.advance(3s);
         ASSERT_TRUE(t.pumpUntil([&] { return t.held.asked(); }));
       },
       [](MeshSessionTableTest& t) { t.held.release(); }},
      // A certificate update over Bluetooth: while it looks for the device,
      // and while the device holds a part unanswered.
      {"certificateOverBluetoothLooking", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.cachePlugWithItsDevice();
         t.service->sendCertficateViaBleToDeviceWith("plug-1", std::nullopt, trueOutcome(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) {
         t.sarn->advertise();
         t.advance(1s);
       },
       true},
      {"certificateOverBluetoothWriting", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.cachePlugWithItsDevice();
         t.sarn->silentAt = "https 1";
         t.service->sendCertficateViaBleToDeviceWith("plug-1", std::nullopt, trueOutcome(ended));
         t.queue->runReady();
         t.sarn->advertise();
         ASSERT_TRUE(t.pumpUntil([&] { return !t.sarn->accepted.empty() && t.sarn->accepted.back() == "https 1"; }));
       },
       [](MeshSessionTableTest& t) {
         t.sarn->advertise();
         t.advance(1s);
       },
       true},
  };
  return all;
}

// A sign-out while the flow waits ends it there, once ("You are not logged
// in" where its completion carries an error; no node, no true update); what
// it waited for comes afterwards and every time limit passes: nothing more
// is written to the node, nothing goes to the hub or the cloud, and the next
// user's keys reach nothing.
TEST_P(MeshSessionTableTest, ASignOutEndsTheFlowWhereItWaits) {
  const BleWait& wait = bleWaits()[std::get<0>(GetParam())];
  const WhoSignsInNext next = std::get<1>(GetParam());
  auto endsHeld = std::make_shared<Ends>();
  Ends& ends = *endsHeld;
  wait.start(*this, Ends::recorder(endsHeld));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ends.errors.empty());
  // A request the cloud holds is counted once its answer goes.
  const auto requestsBefore = cloud.requestCount() + (held.asked() ? 1 : 0);
  const auto commandsBefore = hub.commands().size();
  const auto writesAtSignOut = watched->writes.size();

  signOut(next == WhoSignsInNext::nobody ? std::nullopt : std::optional<std::string>(kNextToken));
  // Called inside the sign-out only where the reference says so; every other
  // completion comes from a task posted right after it.
  EXPECT_EQ(ends.errors.size(), wait.endsInsideTheSignOut ? 1U : 0U) << "completions called inside the sign-out";
  const std::uint8_t nextNetKey = next == WhoSignsInNext::ownHubSameHomeId ? 0x77 : 0xEE;
  if (next != WhoSignsInNext::nobody) {
    dataCache().setLocationList({home("L1"), home("L2")});
    dataCache().setAllDevices({meshHub(nextNetKey), device("light-1", 9, kHub, "L1", kLightProduct)});
    dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
  }
  queue->runReady();
  EXPECT_EQ(ends.errors.size(), 1U) << "not ended by the task posted right after the sign-out";
  expectTheFlowEndedOnce(wait, ends, "You are not logged in", commandsBefore, requestsBefore);
  if (HasFatalFailure()) return;
  // Nothing written from the sign-out on carries the next user's network key:
  // neither while the flow was ending nor after.
  const auto nextKey = dizodi::test::mesh_light::key(nextNetKey);
  for (std::size_t k = writesAtSignOut; k < watched->writes.size(); ++k) {
    const auto& value = watched->writes[k].value;
    EXPECT_EQ(std::search(value.begin(), value.end(), nextKey.begin(), nextKey.end()), value.end())
        << "write " << k << " carries the next user's network key";
  }
}

void MeshSessionTableTest::expectTheFlowEndedOnce(const BleWait& wait, const Ends& ends, const std::string& error,
                                                  std::size_t commandsBefore, std::size_t requestsBefore) {
  ASSERT_TRUE(pumpUntil([&] { return !ends.errors.empty(); }));
  const auto writesAtEnd = watched->writes.size();
  EXPECT_FALSE(ends.values[0]);
  if (wait.endsWithError) {
    ASSERT_TRUE(ends.errors[0]);
    EXPECT_EQ(ends.errors[0]->description(), error);
  }
  wait.arrives(*this);
  settleAll(cloud);
  advance(120s);
  settleAll(cloud);
  EXPECT_EQ(ends.errors.size(), 1U);
  EXPECT_EQ(watched->writes.size(), writesAtEnd);
  EXPECT_FALSE(watched->connected());
  // A marker the library sends now reaches the hub after anything the flow sent.
  settle();
  for (const auto& c : commandsOfCalls(hub.commands(), commandsBefore)) {
    ADD_FAILURE() << "sent to " << c.topic << ": " << bytesToHexString(c.payload);
  }
  EXPECT_EQ(cloud.requestCount(), requestsBefore);
}

class MeshSessionTableReleaseTest : public MeshSessionTableTest {};

// The app lets go of the device service while the flow waits: the flow ends
// there, once ("The library instance of this service is gone" where its
// completion carries an error), and nothing more is written to the peer or
// sent to the hub or the cloud; nothing of the freed service is touched
// (AddressSanitizer watches).
TEST_P(MeshSessionTableReleaseTest, ReleasingTheServiceEndsTheFlowWhereItWaits) {
  const BleWait& wait = bleWaits()[std::get<0>(GetParam())];
  auto endsHeld = std::make_shared<Ends>();
  Ends& ends = *endsHeld;
  wait.start(*this, Ends::recorder(endsHeld));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ends.errors.empty());
  const auto requestsBefore = cloud.requestCount() + (held.asked() ? 1 : 0);
  const auto commandsBefore = hub.commands().size();
  service.reset();
  queue->runReady();
  EXPECT_EQ(ends.errors.size(), 1U) << "not ended at the release";
  expectTheFlowEndedOnce(wait, ends, "The library instance of this service is gone", commandsBefore, requestsBefore);
}

std::string bleWaitName(const ::testing::TestParamInfo<std::tuple<std::size_t, WhoSignsInNext>>& info) {
  return rowName(bleWaits()[std::get<0>(info.param)].name, std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EachWait, MeshSessionTableTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, bleWaits().size()),
                                            ::testing::ValuesIn(kWhoSignsInNext)),
                         bleWaitName);
INSTANTIATE_TEST_SUITE_P(EachWait, MeshSessionTableReleaseTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, bleWaits().size()),
                                            ::testing::Values(WhoSignsInNext::nobody)),
                         [](const auto& info) { return std::string(bleWaits()[std::get<0>(info.param)].name); });

}  // namespace

namespace dizodi::test::session {

std::vector<std::string> hubTableCalls() {
  static const std::map<std::string, std::string> callOf = {
      {"settingsQuery", "KVXiDeviceServices::getDeviceSettings/2"},
      {"sensorLog", "KVXiDeviceServices::getSensorLogOf/4"},
      {"hubStatus", "KVXiDeviceServices::getHubsStatus/4"},
      {"zigbeeDongleStatus", "KVXiDeviceServices::getZigbeeDongleStatus/4"},
      {"zigbeeScanBeforeItsConfirmation", "KVXiDeviceServices::startScanZigbeeDevice/4"},
      {"zigbeeScanAwaitingAReport", "KVXiDeviceServices::startScanZigbeeDevice/4"},
      {"irHubAvailable", "KVXiDeviceServices::getIRHubAvailable/3"},
      {"irLearningMode", "KVXiDeviceServices::setIRRemoteLearningModeFor/5"},
      {"firmwareUpdateAwaitingTheVersion", "KVXiDeviceServices::requestUpdateFirmwareForDeviceWith/2"},
      {"firmwareUpdateAwaitingTheVerdict", "KVXiDeviceServices::requestUpdateFirmwareForDeviceWith/2"},
      {"zigbeeAddRegistering", "KVXiDeviceServices::addZigbeeDevice/4"},
      {"activationCodeRequest", "KVXiDeviceServices::generateDeviceActiveCode/4"},
      {"activationAwaitingTheDevice", "KVXiDeviceServices::generateDeviceActiveCode/4"},
      {"activationFetchingTheDevice", "KVXiDeviceServices::generateDeviceActiveCode/4"},
      {"smartModeSet", "KVXiSmartServices::setSmartTriggerMode/4"},
      {"smartModeGet", "KVXiSmartServices::getSmartTriggerMode/2"},
      {"smartCommandAdd", "KVXiSmartServices::addSmartCmd/4"},
      {"smartCommandUpdateUnbinding", "KVXiSmartServices::updateSmartCmd/3"},
      {"smartCommandUpdateBinding", "KVXiSmartServices::updateSmartCmd/3"},
      {"smartCommandDelete", "KVXiSmartServices::deleteSmartCmd/2"},
      {"smartTriggerAdd", "KVXiSmartServices::addSmartTrigger/3"},
      {"smartTriggerUpdateUnbinding", "KVXiSmartServices::updateSmartTrigger/3"},
      {"smartTriggerUpdateBinding", "KVXiSmartServices::updateSmartTrigger/3"},
      {"automationResync", "KVXiAutomationServices::addAutomation/2"},
      {"spotifyLinking", "KVXiLinkingServices::linkingDeviceToSpotifyWith/5"},
      {"spotifyLinkingRecordingTheDevice", "KVXiLinkingServices::linkingDeviceToSpotifyWith/5"},
      {"spotifyLinkingSendingTheCredentials", "KVXiLinkingServices::linkingDeviceToSpotifyWith/5"},
      {"groupBinding", "KVXiGroupServices::updateGroupMemberElement/5"},
      {"groupUnbinding", "KVXiGroupServices::removeGroupMember/4"},
      {"certificateOverMqtt", "KVXiDeviceServices::sendCertficateViaMqttToDeviceWith/3"},
      {"irFanRemoteAnnounced", "KVXiDeviceServices::addIrFanRemote/5"},
      {"irRemoteRegistering", "KVXiDeviceServices::addIrRemote/8"},
      {"firmwareCheckAwaitingTheVersion", "KVXiDeviceServices::checkFirmwareIsLatestWith/2"},
      {"firmwareCheckAwaitingTheLatest", "KVXiDeviceServices::checkFirmwareIsLatestWith/2"},
      {"firmwareUpdateToAFirmwareAwaitingTheVersion", "KVXiDeviceServices::requestUpdateFirmwareForDeviceWith/3"},
      {"firmwareUpdateToAFirmwareAwaitingTheVerdict", "KVXiDeviceServices::requestUpdateFirmwareForDeviceWith/3"},
      {"zumboxCodeRequest", "KVXiDeviceServices::generateZumboxActiveCode/3"},
      {"zumboxAwaitingTheDevice", "KVXiDeviceServices::generateZumboxActiveCode/3"},
      {"zumboxFetchingTheDevice", "KVXiDeviceServices::generateZumboxActiveCode/3"},
      {"smartTriggerFromItsPartsRecording", "KVXiSmartServices::addSmartTrigger/10"},
      {"smartTriggerFromItsPartsBinding", "KVXiSmartServices::addSmartTrigger/10"},
      {"smartCommandByElementIdsBinding", "KVXiSmartServices::addSmartCmd/5"},
      {"smartCommandByElementIdsRecording", "KVXiSmartServices::addSmartCmd/5"},
      {"automationTriggerAddRecording", "KVXiAutomationServices::addSmartTrigger/4"},
      {"automationTriggerAddBinding", "KVXiAutomationServices::addSmartTrigger/4"},
      {"automationStairSecondTriggerRecording", "KVXiAutomationServices::addSmartTrigger/4"},
      {"automationStairSecondTriggerBinding", "KVXiAutomationServices::addSmartTrigger/4"},
      {"automationTriggerUpdateUnbinding", "KVXiAutomationServices::updateSmartTrigger/4"},
      {"automationTriggerUpdateRecording", "KVXiAutomationServices::updateSmartTrigger/4"},
      {"automationTriggerUpdateBinding", "KVXiAutomationServices::updateSmartTrigger/4"},
      {"smartAutomationMakingTheSmart", "KVXiSmartServices::addSmartAutomation/8"},
      {"smartAutomationRecordingTheTrigger", "KVXiSmartServices::addSmartAutomation/8"},
      {"smartAutomationBindingTheTrigger", "KVXiSmartServices::addSmartAutomation/8"},
      {"smartAutomationBindingTheCommand", "KVXiSmartServices::addSmartAutomation/8"},
      {"smartAutomationRecordingTheCommand", "KVXiSmartServices::addSmartAutomation/8"},
      {"conversionMakingTheSmart", "KVXiSmartServices::convertToSmartAutomationFrom/3"},
      {"conversionRecordingTheTrigger", "KVXiSmartServices::convertToSmartAutomationFrom/3"},
      {"conversionBindingTheTrigger", "KVXiSmartServices::convertToSmartAutomationFrom/3"},
      {"conversionBindingTheCommand", "KVXiSmartServices::convertToSmartAutomationFrom/3"},
      {"conversionRecordingTheCommand", "KVXiSmartServices::convertToSmartAutomationFrom/3"},
      {"spotifyUnlinking", "KVXiLinkingServices::unlinkDeviceToSpotifyWith/4"},
  };
  return callsOf(waits(), callOf);
}

std::vector<std::string> bluetoothTableCalls() {
  static const std::map<std::string, std::string> callOf = {
      {"meshLocate", "KVXiDeviceServices::locateMeshDevice/4"},
      {"meshFirmwareScan", "KVXiDeviceServices::scanOTADeviceWith/3"},
      {"meshFirmwareUpdate", "KVXiDeviceServices::startOTAFor/5"},
      {"bleScan", "KVXiDeviceServices::scanAvailableBleDevice/2"},
      {"bleScanList", "KVXiDeviceServices::scanAvailableBleDevices/4"},
      {"meshProxyScan", "KVXiDeviceServices::scanMeshBleDeviceWith/3"},
      {"sarnScanFirstDevice", "KVXiDeviceServices::scanAvailableSarnDevices/4"},
      {"sarnScanList", "KVXiDeviceServices::scanAvailableSarnDevices/4"},
      {"sarnScanPick", "KVXiDeviceServices::scanAvailableSarnDevice/2"},
      {"meshAddAwaitingTheHub", "KVXiDeviceServices::addMeshDevice/4"},
      {"meshAddProvisioned", "KVXiDeviceServices::addMeshDevice/4"},
      {"meshAddRegistering", "KVXiDeviceServices::addMeshDevice/4"},
      {"certificateOverBluetoothLooking", "KVXiDeviceServices::sendCertficateViaBleToDeviceWith/3"},
      {"certificateOverBluetoothWriting", "KVXiDeviceServices::sendCertficateViaBleToDeviceWith/3"},
  };
  return callsOf(bleWaits(), callOf);
}

}  // namespace dizodi::test::session
