// Every call of the device service that waits on a hub or on the cloud, ended
// by its user's sign-out at each point where it waits, whoever signs in next:
// nobody, a user of the same home, or a user of a home of the same id whose
// hub is its own. One table, against the real broker, the simulated hub and
// the loopback cloud, on the manual clock.
#include <algorithm>
#include <gtest/gtest.h>

#include "dizodi/core/bytes.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/mesh/secure_key.h"

#include "support/device_waits_fixture.h"
#include "support/held_answer.h"
#include "support/mesh_light_add.h"
#include "support/simulated_mesh.h"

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

// Who signs in after the user who started the call signed out.
enum class WhoSignsInNext { nobody, sameHome, ownHubSameHomeId };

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
  std::function<void(SessionTableTest&, std::function<void(bool hasValue, std::optional<KVXError>)> ended)> start;
  // What the call waited for comes, after the sign-out.
  std::function<void(SessionTableTest&)> arrives;
  // False: the call waits for an answer of the cloud already under way, and
  // ends when that comes.
  bool endsAtTheSignOut = true;
};

class SessionTableTest : public dizodi::test::DeviceWaitsTest,
                         public ::testing::WithParamInterface<std::tuple<std::size_t, WhoSignsInNext>> {
 public:
  SessionTableTest() {
    cloud.reply("POST", "/partner/authen/token/custom", Reply{200, R"({"token":"t-1"})"});
    cloud.reply("POST", "/partner/cloudconfig/generate", Reply{200, R"({"code":"482913","expireIn":120})"});
    cloud.reply("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
    auto plug = cached("plug-1");
    plug.firmVer = "1.0";
    dataCache().updateDevice(plug);
    KVXProductModel zigbeePlug;
    zigbeePlug.productID = "FXZB063154980";
    dataCache().setProductList({zigbeePlug});
  }

  // The hub's command the call sent last (the `n`th the hub heard).
  MqttMessage sent(std::size_t n) { return command(n); }
  // A frame of a device, as the hub relays it.
  void fromHub(Frame f) { deliver(fromDevice(std::move(f))); }
  // The cloud's change event on the user's event topic.
  void announce(const std::string& json) { deliver(Bytes(json.begin(), json.end()), hub.userEventTopic()); }
  // Holds the cloud's answer to `method path` until released.
  void hold(const char* method, const char* path, Reply reply) {
    cloud.handle(method, path, held.holding(std::move(reply), [q = queue.get()] { q->post([] {}); }));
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
};

// Each completion, whatever its value type, as whether it had a value and its error.
template <class T>
dizodi::Completion<T> outcome(std::function<void(bool, std::optional<KVXError>)> ended) {
  return [ended](std::optional<T> v, std::optional<KVXError> e) { ended(v.has_value(), std::move(e)); };
}

// The hub acknowledges the call's last command.
void hubAcknowledges(SessionTableTest& t) {
  t.hubAnswer(t.hub.commands().back(), KVXIotMessageCmdType::NOTIFY_SUCESSS);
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
      {"firmwareVersion",
       [](SessionTableTest& t, auto ended) {
         KVXDeviceServices::getDeviceFirmwareVersion(t.context(), "light-1", outcome<std::string>(ended));
         t.sent(1);
       },
       hubAcknowledges},
      {"hubStatus",
       [](SessionTableTest& t, auto ended) {
         t.service->getHubsStatus({t.cached(SessionTableTest::kHub)}, nullptr, 30,
                                  outcome<KVXNetworkStatusMessage>(ended));
         t.sent(1);
       },
       hubAcknowledges},
      {"zigbeeDongleStatus",
       [](SessionTableTest& t, auto ended) {
         t.service->getZigbeeDongleStatus(*home("L1"), nullptr, 30, outcome<KVXUsbZigbeeStatus>(ended));
         t.sent(1);
       },
       hubAcknowledges},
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
      {"irHubAvailable",
       [](SessionTableTest& t, auto ended) {
         auto& c = t.dataCache();
         c.setSelectedLocation(KVXDataManager::findLocation(c.locationList(), "L1"));
         t.service->getIRHubAvailable(nullptr, 30, outcome<KVXNetworkStatusMessage>(ended));
         t.sent(1);
       },
       hubAcknowledges},
      {"irLearningMode",
       [](SessionTableTest& t, auto ended) {
         static const auto owner = std::make_shared<int>(0);
         t.service->setIRRemoteLearningModeFor(KVXProductCategoryType::AC, t.cached(SessionTableTest::kHub), owner,
                                               true, outcome<dizodi::ir::LearningResult>(ended));
         t.sent(1);
       },
       hubAcknowledges},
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
         KVXMeshScannedDevice paired;
         paired.id = "FXZB063154980";
         paired.mac = "0A0B";
         paired.nwkAddr = 0x1A2B;
         paired.productType = KVXProductType::Zigbee_Plug;
         t.service->addZigbeeDevice(paired, t.cached(SessionTableTest::kHub), nullptr, outcome<KVXDevice>(ended));
         t.waitForHeld();
       },
       [](SessionTableTest& t) { t.held.release(); }, false},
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
       false},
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
  };
  return all;
}

// The completions a call ended with.
struct Ends {
  std::vector<bool> values;
  std::vector<std::optional<KVXError>> errors;
};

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
  // A call with two completions (the activation code's) reports each.
  wait.start(*this, [endsHeld](bool hasValue, std::optional<KVXError> e) {
    endsHeld->values.push_back(hasValue);
    endsHeld->errors.push_back(std::move(e));
  });
  if (HasFatalFailure()) return;
  const auto callsBefore = ends.errors.size();
  const auto commandsBefore = hub.commands().size();
  // A request the cloud holds is counted once its answer goes.
  const auto requestsBefore = cloud.requestCount() + (held.asked() ? 1 : 0);

  signOut(next == WhoSignsInNext::nobody ? std::nullopt : std::optional<std::string>(kNextToken));
  // The next user's home L1; in the last case its hub of the same id has an
  // address of its own.
  const std::int64_t nextHubEid = next == WhoSignsInNext::ownHubSameHomeId ? 5 : 3;
  if (next != WhoSignsInNext::nobody) {
    dataCache().setLocationList({home("L1"), home("L2")});
    dataCache().setAllDevices({device(kHub, nextHubEid, std::nullopt, "L1", kHubProduct),
                               device("light-1", 9, kHub, "L1", kLightProduct),
                               device("door-1", 12, kHub, "L1", kDoorProduct), nextPlug()});
  }
  const auto expected = callsBefore + (std::string(wait.name) == "activationCodeRequest" ? 2 : 1);
  const auto endedWithoutValue = [&] {
    ASSERT_TRUE(pumpUntil([&] { return ends.errors.size() >= expected; }));
    for (std::size_t k = callsBefore; k < ends.errors.size(); ++k) {
      EXPECT_FALSE(ends.values[k]);
      ASSERT_TRUE(ends.errors[k]);
      EXPECT_EQ(ends.errors[k]->description(), "You are not logged in");
    }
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

std::string waitName(const ::testing::TestParamInfo<std::tuple<std::size_t, WhoSignsInNext>>& info) {
  const char* next[] = {"Nobody", "SameHome", "OwnHubSameHomeId"};
  return std::string(waits()[std::get<0>(info.param)].name) + "_" + next[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EachWait, SessionTableTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, waits().size()),
                                            ::testing::Values(WhoSignsInNext::nobody, WhoSignsInNext::sameHome,
                                                              WhoSignsInNext::ownHubSameHomeId)),
                         waitName);

// ---- the Bluetooth flows: a locate, a firmware update and the scans ----

class MeshSessionTableTest;

// A Bluetooth flow brought to one point where it waits. Its completion
// reports whether it had a value (a found node, a true update) and its error;
// a locate's end carries neither.
struct BleWait {
  const char* name;
  bool endsWithError;  // false: the completion has no error to carry
  std::function<void(MeshSessionTableTest&, std::function<void(bool hasValue, std::optional<KVXError>)> ended)> start;
  // What the flow waited for comes, after the sign-out.
  std::function<void(MeshSessionTableTest&)> arrives;
};

// A provisioned light's proxy advertisement.
dizodi::platform::ble::Advertisement proxyAdvertisement(const std::string& product) {
  dizodi::platform::ble::Advertisement ad;
  ad.localName = product;
  ad.serviceUuids = {"1828"};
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
  }
  ~MeshSessionTableTest() override {
    service.reset();
    setMeshSecureKeyDeriver(nullptr);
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

  using DeviceWaitsTest::advance;
  using DeviceWaitsTest::cached;
  using DeviceWaitsTest::kHub;
  using DeviceWaitsTest::kLightProduct;
  using DeviceWaitsTest::queue;
  using DeviceWaitsTest::service;

  dizodi::test::SimulatedAdapter::Scoped bt;
  dizodi::test::SimulatedMeshStack::Scoped stack;
  std::shared_ptr<dizodi::test::SimulatedMeshNode> node;
};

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
       }},
      {"bleScan", true,
       [](MeshSessionTableTest& t, auto ended) {
         t.service->scanAvailableBleDevice(10, outcome<KVXMeshScannedDevice>(ended));
         t.queue->runReady();
       },
       [](MeshSessionTableTest& t) {
         dizodi::platform::ble::Advertisement ad;
         ad.localName = MeshSessionTableTest::kLightProduct;
         ad.serviceData = {{"1827", std::vector<std::uint8_t>(18, 0x07)}};
         ad.serviceUuids = {"1827"};
         t.bt->advertise(t.node->peripheral(), ad, -50);
         t.advance(1s);
       }},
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
  wait.start(*this, [endsHeld](bool hasValue, std::optional<KVXError> e) {
    endsHeld->values.push_back(hasValue);
    endsHeld->errors.push_back(std::move(e));
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ends.errors.empty());
  const auto requestsBefore = cloud.requestCount();
  const auto commandsBefore = hub.commands().size();

  signOut(next == WhoSignsInNext::nobody ? std::nullopt : std::optional<std::string>(kNextToken));
  const std::uint8_t nextNetKey = next == WhoSignsInNext::ownHubSameHomeId ? 0x77 : 0xEE;
  if (next != WhoSignsInNext::nobody) {
    dataCache().setLocationList({home("L1"), home("L2")});
    dataCache().setAllDevices({meshHub(nextNetKey), device("light-1", 9, kHub, "L1", kLightProduct)});
    dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
  }
  ASSERT_TRUE(pumpUntil([&] { return !ends.errors.empty(); }));
  const auto writesAtEnd = node->peripheral()->writes.size();
  EXPECT_FALSE(ends.values[0]);
  if (wait.endsWithError) {
    ASSERT_TRUE(ends.errors[0]);
    EXPECT_EQ(ends.errors[0]->description(), "You are not logged in");
  }

  wait.arrives(*this);
  settleAll(cloud);
  advance(120s);
  settleAll(cloud);
  EXPECT_EQ(ends.errors.size(), 1U);
  EXPECT_EQ(node->peripheral()->writes.size(), writesAtEnd);
  EXPECT_FALSE(node->peripheral()->connected());
  // Nothing written carries the next user's network key.
  const auto nextKey = dizodi::test::mesh_light::key(nextNetKey);
  for (std::size_t k = writesAtEnd; k < node->peripheral()->writes.size(); ++k) {
    const auto& value = node->peripheral()->writes[k].value;
    EXPECT_EQ(std::search(value.begin(), value.end(), nextKey.begin(), nextKey.end()), value.end());
  }
  // A marker the library sends now reaches the hub after anything the flow sent.
  settle();
  for (const auto& c : commandsOfCalls(hub.commands(), commandsBefore)) {
    ADD_FAILURE() << "sent to " << c.topic << ": " << bytesToHexString(c.payload);
  }
  EXPECT_EQ(cloud.requestCount(), requestsBefore);
}

std::string bleWaitName(const ::testing::TestParamInfo<std::tuple<std::size_t, WhoSignsInNext>>& info) {
  const char* next[] = {"Nobody", "SameHome", "OwnHubSameHomeId"};
  return std::string(bleWaits()[std::get<0>(info.param)].name) + "_" + next[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EachWait, MeshSessionTableTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, bleWaits().size()),
                                            ::testing::Values(WhoSignsInNext::nobody, WhoSignsInNext::sameHome,
                                                              WhoSignsInNext::ownHubSameHomeId)),
                         bleWaitName);

}  // namespace
