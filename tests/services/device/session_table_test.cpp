// Every call of the device service that waits on a hub or on the cloud, ended
// by its user's sign-out at each point where it waits, whoever signs in next:
// nobody, a user of the same home, or a user of a home of the same id whose
// hub is its own. One table, against the real broker, the simulated hub and
// the loopback cloud, on the manual clock.
#include <gtest/gtest.h>

#include "support/device_waits_fixture.h"
#include "support/held_answer.h"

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
enum class NextUser { nobody, sameHome, ownHubSameHomeId };

constexpr const char* kNextToken = "T2-next-user";

class SessionTableTest;

// A call that waits, brought to one point where it waits.
struct Wait {
  const char* name;
  // Starts the call (its completion: `ended`) and returns once it waits there.
  std::function<void(SessionTableTest&, std::function<void(bool hasValue, std::optional<KVXError>)> ended)> start;
  // What the call waited for comes, after the sign-out.
  std::function<void(SessionTableTest&)> arrives;
};

class SessionTableTest : public dizodi::test::DeviceWaitsTest,
                         public ::testing::WithParamInterface<std::tuple<std::size_t, NextUser>> {
 public:
  SessionTableTest() {
    cloud.reply("POST", "/partner/authen/token/custom", Reply{200, R"({"token":"t-1"})"});
    cloud.reply("POST", "/partner/cloudconfig/generate", Reply{200, R"({"code":"482913","expireIn":120})"});
    cloud.reply("GET", "/partner/device/get/box-1", Reply{200, R"({"uuid":"box-1","locationId":"L1"})"});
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
       }},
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
  const NextUser next = std::get<1>(GetParam());
  Ends ends;
  // A call with two completions (the activation code's) reports each.
  wait.start(*this, [&](bool hasValue, std::optional<KVXError> e) {
    ends.values.push_back(hasValue);
    ends.errors.push_back(std::move(e));
  });
  if (HasFatalFailure()) return;
  const auto callsBefore = ends.errors.size();
  const auto commandsBefore = hub.commands().size();
  // A request the cloud holds is counted once its answer goes.
  const auto requestsBefore = cloud.requestCount() + (held.asked() ? 1 : 0);

  signOut(next == NextUser::nobody ? std::nullopt : std::optional<std::string>(kNextToken));
  // The next user's home L1; in the last case its hub of the same id has an
  // address of its own.
  const std::int64_t nextHubEid = next == NextUser::ownHubSameHomeId ? 5 : 3;
  if (next != NextUser::nobody) {
    dataCache().setLocationList({home("L1"), home("L2")});
    dataCache().setAllDevices({device(kHub, nextHubEid, std::nullopt, "L1", kHubProduct),
                               device("light-1", 9, kHub, "L1", kLightProduct),
                               device("door-1", 12, kHub, "L1", kDoorProduct)});
  }
  const auto expected = callsBefore + (std::string(wait.name) == "activationCodeRequest" ? 2 : 1);
  ASSERT_TRUE(pumpUntil([&] { return ends.errors.size() >= expected; }));
  for (std::size_t k = callsBefore; k < ends.errors.size(); ++k) {
    EXPECT_FALSE(ends.values[k]);
    ASSERT_TRUE(ends.errors[k]);
    EXPECT_EQ(ends.errors[k]->description(), "You are not logged in");
  }

  wait.arrives(*this);
  settleAll(cloud);
  advance(150s);
  settleAll(cloud);
  EXPECT_EQ(ends.errors.size(), expected);

  // The next user's own request is the next the hub hears.
  service->requestStateAndSettingOf(device(kHub, nextHubEid, std::nullopt, "L1", kHubProduct));
  const auto marker = command(commandsBefore + 1);
  EXPECT_EQ(marker.topic, topic("dev/L1/" + std::to_string(nextHubEid) + "/cmd"));
  EXPECT_EQ(KVXIotMessage(marker.payload).cmdSection, KVXIotMessageSectionCmd::State);
  settle();
  EXPECT_EQ(hub.commands().size(), commandsBefore + 1);

  const auto requests = cloud.requests();
  EXPECT_EQ(requests.size(), requestsBefore);
  for (std::size_t k = requestsBefore; k < requests.size(); ++k) ADD_FAILURE() << "sent: " << requests[k].target;
  for (const auto& r : requests) {
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kNextToken), std::string::npos) << name;
    EXPECT_EQ(r.body.find(kNextToken), std::string::npos);
  }
}

std::string waitName(const ::testing::TestParamInfo<std::tuple<std::size_t, NextUser>>& info) {
  const char* next[] = {"Nobody", "SameHome", "OwnHubSameHomeId"};
  return std::string(waits()[std::get<0>(info.param)].name) + "_" + next[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EachWait, SessionTableTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, waits().size()),
                                            ::testing::Values(NextUser::nobody, NextUser::sameHome,
                                                              NextUser::ownHubSameHomeId)),
                         waitName);

}  // namespace
