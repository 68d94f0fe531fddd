// The device service's waits on hubs: the settings query, the sensor log, the
// hub status and the Zigbee dongle status, pairing and adding, against the
// real broker, the simulated hub and the loopback cloud, on the manual clock.
#include <gtest/gtest.h>
#include <thread>

#include "dizodi/messages/device_log_response.h"

#include "support/device_waits_fixture.h"
#include "support/error_texts.h"

namespace {

using dizodi::test::kAttr;
using dizodi::test::kSizeSetting;

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::device;
using dizodi::test::Frame;
using dizodi::test::home;
using dizodi::test::kStatusTimeoutText;
using dizodi::test::MqttMessage;
using dizodi::test::Received;
using dizodi::test::Reply;
using namespace std::chrono_literals;

constexpr std::uint8_t kEid = 0x40;

class DeviceHubWaitsTest : public dizodi::test::DeviceWaitsTest {};

// ---- settings ----

TEST_F(DeviceHubWaitsTest, SettingsComeFromTheDevicesReplyOnTheRootsTopic) {
  Received<std::vector<KVXDeviceSetting>> out;
  service->getDeviceSettings("light-1", out.handler());
  auto request = command(1);
  const auto tId = tIdOf(request);
  EXPECT_EQ(request.topic, topic("dev/L1/3/cmd"));
  EXPECT_EQ(KVXIotMessage(request.payload).cmdSection, KVXIotMessageSectionCmd::Setting);
  // Another device's reply, and a state report of the light, are not the answer.
  deliver(fromDevice(Frame{.head = "0D 0F 40", .tId = tId, .blocks = {block(kSizeSetting, "00 0C 00 01 00 01")}}));
  deliver(fromDevice(
      Frame{.head = "0D 01 04", .tId = tId, .blocks = {block(0x41, "00 09 00 01"), block(kAttr, "00 01 00 01")}}));
  EXPECT_EQ(out.calls(), 0U);
  deliver(fromDevice(Frame{.head = "0D 0F 40",
                           .tId = tId,
                           .blocks = {block(kSizeSetting, "00 09 00 01 00 02"), block(kAttr, "10 01 10 00 FF FF 00 1E"),
                                      block(kAttr, "00 59")}}));
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_FALSE(out.errors[0]);
  ASSERT_EQ(out.values[0]->size(), 2U);
  EXPECT_EQ((*out.values[0])[1].settingType, KVXDeviceSettingType::SettingNoMotion);
  advance(10s);
  EXPECT_EQ(out.calls(), 1U);

  // A reply without settings gives an empty list.
  Received<std::vector<KVXDeviceSetting>> empty;
  service->getDeviceSettings("light-1", empty.handler());
  deliver(fromDevice(
      Frame{.head = "0D 0F 40", .tId = tIdOf(command(2)), .blocks = {block(kSizeSetting, "00 09 00 01 00 00")}}));
  ASSERT_EQ(empty.calls(), 1U);
  ASSERT_TRUE(empty.values[0]);
  EXPECT_TRUE(empty.values[0]->empty());
}

TEST_F(DeviceHubWaitsTest, EachSettingsQueryTakesOnlyTheAnswerToItsOwnRequest) {
  // Two queries of the same light at once; the second one's answer comes
  // first, and the first one's comes again after its query ended.
  Received<std::vector<KVXDeviceSetting>> first, second;
  service->getDeviceSettings("light-1", first.handler());
  service->getDeviceSettings("light-1", second.handler());
  const auto one = tIdOf(command(1)), two = tIdOf(command(2));
  // An answer with `count` settings.
  const auto answer = [](const std::string& tId, int count) {
    Frame f{
        .head = "0D 0F 40", .tId = tId, .blocks = {block(kSizeSetting, "00 09 00 01 00 0" + std::to_string(count))}};
    for (int k = 0; k < count; ++k) f.blocks.push_back(block(kAttr, k == 0 ? "10 01 10 00 FF FF 00 1E" : "00 59"));
    return fromDevice(f);
  };
  deliver(answer(two, 2));
  ASSERT_EQ(second.calls(), 1U);
  ASSERT_TRUE(second.values[0]);
  EXPECT_EQ(second.values[0]->size(), 2U);
  EXPECT_EQ(first.calls(), 0U);
  deliver(answer(one, 1));
  ASSERT_EQ(first.calls(), 1U);
  ASSERT_TRUE(first.values[0]);
  EXPECT_EQ(first.values[0]->size(), 1U);
  // Nothing more for either: not the late copy, not the time-outs.
  deliver(answer(one, 1));
  advance(10s);
  EXPECT_EQ(first.calls(), 1U);
  EXPECT_EQ(second.calls(), 1U);
}

TEST_F(DeviceHubWaitsTest, ASettingsQueryTimesOutOnceAfterFiveSeconds) {
  Received<std::vector<KVXDeviceSetting>> out;
  service->getDeviceSettings("light-1", out.handler());
  command(1);
  advance(4999ms);
  EXPECT_EQ(out.calls(), 0U);
  advance(1ms);
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), kStatusTimeoutText);
  EXPECT_EQ(out.errors[0]->errorCode(), KVXErrorCode::unknow);
  advance(60s);
  EXPECT_EQ(out.calls(), 1U);
}

TEST_F(DeviceHubWaitsTest, SettingsQueriesOfUnknownDevicesOrRootsFailAtOnce) {
  Received<std::vector<KVXDeviceSetting>> unknown, rootless;
  service->getDeviceSettings("nope", unknown.handler());
  service->getDeviceSettings("orphan", rootless.handler());
  queue->runReady();
  EXPECT_EQ(unknown.lastError(), "The device with the ID you just provided could not be found.");
  EXPECT_EQ(rootless.lastError(), "Cannot find root device");
  EXPECT_EQ(rootless.errors[0]->errorCode(), KVXErrorCode::bindGroupForDeviceFailed);
  EXPECT_EQ(static_cast<int>(rootless.errors[0]->errorCode()), -18);
  settle();
  queue->advance(std::chrono::minutes(1));  // past any exchange's limit
  settle();
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(unknown.calls(), 1U);
  EXPECT_EQ(rootless.calls(), 1U);
}

// ---- sensor log ----

TEST_F(DeviceHubWaitsTest, TheSensorLogAsksForTheProductsAttribute) {
  struct Case {
    const char* product;
    std::uint8_t attribute;  // the log type in the sensor information block
  };
  const Case cases[] = {
      {"FXZB109282490", 51},     // Zigbee_DoorSensor: EVENT_DOOR
      {"793CF4220C917B85", 50},  // HubZumBoxTv: EVENT_TEMP_HUMID
      {"FXZB17683014", 50},      // Zigbee_Temp_Hum_Sensor
      {"FXBMSMOK64952858", 0},   // BM_SmokeSensor: NONE, still asked
      {"3A175F7BDED3F0DB", 0},   // a plug
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    dataCache().updateDevice(device("sensor", 12, kHub, "L1", c.product));
    service->getSensorLogOf("sensor", dizodi::wallNow(), std::nullopt, nullptr);
    auto request = command(++sent);
    EXPECT_EQ(request.topic, topic("dev/L1/3/cmd"));
    KVXIotMessage frame(request.payload);
    EXPECT_EQ(frame.cmdSection, KVXIotMessageSectionCmd::State);
    EXPECT_EQ(frame.cmdSectionExtra,
              dizodi::detail::SectionCmdExtra(KVXIotMessageStateSectionCmdExtra::STATE_SENSORLOG));
    // The request's sensor information block reads as a reply's would.
    KVXDeviceLogResponse asked(request.payload);
    EXPECT_EQ(asked.deviceEID, 12);
    EXPECT_EQ(asked.attr, c.attribute);
  }
}

TEST_F(DeviceHubWaitsTest, TheSensorLogCompletesOnceWithEveryPageHighestFirst) {
  Received<std::vector<KVXLog>> out;
  service->getSensorLogOf("door-1", dizodi::wallNow(), std::nullopt, out.handler());
  const auto tId = tIdOf(command(1));
  const auto page = [](const char* number, const char* entries) {
    return std::vector<Bytes>{block(0x8E, std::string("00 00 00 00 ") + number + " 00 00"), block(0x8F, entries)};
  };
  Frame reply{.head = "0D 01 05", .tId = tId, .blocks = {block(0x8D, "00 0C 00 01 00 33 07 E8 00 3C")}};
  for (auto& b : page("00 01", "00 01 00 0A 00 01")) reply.blocks.push_back(b);
  for (auto& b : page("00 02", "00 01 00 0B 00 00 00 0C 00 01")) reply.blocks.push_back(b);
  deliver(fromDevice(
      Frame{.head = "0D 01 05", .tId = tId, .blocks = {block(0x8D, "00 09 00 01 00 33 07 E8 00 3C")}}));  // another eid
  EXPECT_EQ(out.calls(), 0U);
  deliver(fromDevice(reply));
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_FALSE(out.errors[0]);
  ASSERT_EQ(out.values[0]->size(), 3U);  // page 2's two entries, then page 1's
  auto first = std::dynamic_pointer_cast<KVXValueOpenClose>((*out.values[0])[0].logValue);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->state, KVXOpenCloseValue::close);
  // The wait is over: no second call at the time-out.
  advance(10s);
  EXPECT_EQ(out.calls(), 1U);
}

TEST_F(DeviceHubWaitsTest, EachSensorLogTakesOnlyTheAnswerToItsOwnRequest) {
  // Two days of the same sensor asked at once; the second day's answer comes
  // first, and the first day's answer comes again after its request ended.
  Received<std::vector<KVXLog>> first, second;
  service->getSensorLogOf("door-1", dizodi::wallNow(), 1, first.handler());
  service->getSensorLogOf("door-1", dizodi::wallNow() - 24h, 2, second.handler());
  const auto one = tIdOf(command(1)), two = tIdOf(command(2));
  const auto answer = [](const std::string& tId, const char* day, const char* entries) {
    return fromDevice(Frame{.head = "0D 01 05",
                            .tId = tId,
                            .blocks = {block(0x8D, std::string("00 0C 00 01 00 33 07 E8 ") + day),
                                       block(0x8E, "00 00 00 00 00 01 00 00"), block(0x8F, entries)}});
  };
  deliver(answer(two, "00 3B", "00 01 00 0A 00 01 00 0B 00 00"));
  ASSERT_EQ(second.calls(), 1U);
  ASSERT_TRUE(second.values[0]);
  EXPECT_EQ(second.values[0]->size(), 2U);
  EXPECT_EQ(first.calls(), 0U);
  deliver(answer(one, "00 3C", "00 01 00 0C 00 01"));
  ASSERT_EQ(first.calls(), 1U);
  ASSERT_TRUE(first.values[0]);
  EXPECT_EQ(first.values[0]->size(), 1U);
  // Nothing more for either: not the late copy, not the time-outs.
  deliver(answer(one, "00 3C", "00 01 00 0C 00 01"));
  advance(10s);
  EXPECT_EQ(first.calls(), 1U);
  EXPECT_EQ(second.calls(), 1U);
}

TEST_F(DeviceHubWaitsTest, TheSensorLogTimeOutIsTheCallersFromOneSecondElseSix) {
  for (auto [given, seconds] :
       {std::pair{std::optional<std::int64_t>(), 6}, std::pair{std::optional<std::int64_t>(0), 6},
        std::pair{std::optional<std::int64_t>(-3), 6}, std::pair{std::optional<std::int64_t>(1), 1}}) {
    SCOPED_TRACE(seconds);
    Received<std::vector<KVXLog>> out;
    service->getSensorLogOf("door-1", dizodi::wallNow(), given, out.handler());
    advance(std::chrono::milliseconds(seconds * 1000 - 1));
    EXPECT_EQ(out.calls(), 0U);
    advance(1ms);
    ASSERT_EQ(out.calls(), 1U);
    EXPECT_EQ(out.values[0], std::nullopt);
    EXPECT_EQ(out.lastError(), kStatusTimeoutText);
  }
  Received<std::vector<KVXLog>> unknown;
  service->getSensorLogOf("nope", dizodi::wallNow(), 1, unknown.handler());
  queue->runReady();
  EXPECT_EQ(unknown.lastError(), "Device not found");
  EXPECT_EQ(unknown.errors[0]->errorCode(), KVXErrorCode::deviceNotFoundOrDeleted);
}

// ---- hub status ----

TEST_F(DeviceHubWaitsTest, HubStatusDeliversEachHubsAnswersThenOneTimeOut) {
  auto second = device("hub-2", 4, std::nullopt, "L1", kHubProduct);
  second.mac = "aabbcc";
  hubReplies([this](const MqttMessage& c) {
    // An answer of each hub (the cached one found by its uuid, the other by
    // its eid), a hub nobody asked about, an unrelated frame with the same
    // tId, and a status answer to another request.
    return std::vector<Bytes>{
        fromDevice(Frame{.head = "0E C2 C0", .cmdData = "00 2A", .tId = tIdOf(c), .blocks = {block(kEid, "00 03")}}),
        fromDevice(Frame{.head = "0E C2 C0", .cmdData = "00 63", .tId = tIdOf(c), .blocks = {block(kEid, "00 63")}}),
        fromDevice(Frame{.head = "0E C2 C0", .cmdData = "00 2B", .tId = tIdOf(c), .blocks = {block(kEid, "00 04")}}),
        fromDevice(Frame{.head = "0E 0F 40", .cmdData = "00 2C", .tId = tIdOf(c), .blocks = {block(kEid, "00 03")}}),
        fromDevice(Frame{.head = "0E C2 C0", .cmdData = "00 2D", .tId = "99 99", .blocks = {block(kEid, "00 03")}})};
  });
  Received<KVXNetworkStatusMessage> out;
  service->getHubsStatus({cached(kHub), second}, nullptr, 7, out.handler());
  auto request = command(1);
  EXPECT_EQ(request.topic, topic("loc/L1/49152/cmd"));
  ASSERT_TRUE(pumpUntil([&] { return out.calls() >= 2; }));
  deliver(fromDevice(Frame{.head = "0D 00 00"}));  // everything before it has arrived
  ASSERT_EQ(out.calls(), 2U);
  EXPECT_EQ(out.values[0]->nextAddress, 42);
  EXPECT_EQ(out.values[0]->uuid, kHub);
  EXPECT_EQ(out.values[1]->nextAddress, 43);
  EXPECT_EQ(out.values[1]->eid, 4);
  EXPECT_FALSE(out.errors[0] || out.errors[1]);

  advance(6999ms);
  EXPECT_EQ(out.calls(), 2U);
  advance(1ms);
  ASSERT_EQ(out.calls(), 3U);
  EXPECT_EQ(out.values[2], std::nullopt);
  EXPECT_EQ(out.lastError(), kStatusTimeoutText);
  advance(60s);
  EXPECT_EQ(out.calls(), 3U);
}

TEST_F(DeviceHubWaitsTest, AWifiBleHubReportsItsOwnHomesNextAddress) {
  cloud.reply("POST", "/partner/location/getmeshaddr", Reply{200, "77"});
  dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
  hubReplies([this](const MqttMessage& c) {
    return std::vector<Bytes>{
        fromDevice(Frame{.head = "0E C2 C0", .cmdData = "00 05", .tId = tIdOf(c), .blocks = {block(kEid, "00 14")}})};
  });
  Received<KVXNetworkStatusMessage> out;
  service->getHubsStatus({cached("plug-1")}, nullptr, 5, out.handler());
  ASSERT_TRUE(pumpUntil([&] { return out.calls() >= 1; }));
  EXPECT_FALSE(out.errors[0]);
  EXPECT_EQ(out.values[0]->nextAddress, 77);
  // The plug's home (L2), not the selected one.
  ASSERT_EQ(cloud.requestsTo("/partner/location/getmeshaddr").size(), 1U);
  EXPECT_EQ(cloud.requestsTo("/partner/location/getmeshaddr")[0].json()["uuidLoc"], "L2");
}

// A hub that answers after its user signed out makes no address request for
// the next user, even one who shares the home: the answer reaches the caller
// as every request of a user who left does.
TEST_F(DeviceHubWaitsTest, AWifiBleHubAnsweringAfterASignOutAsksNoAddress) {
  cloud.reply("POST", "/partner/location/getmeshaddr", Reply{200, "77"});
  hubReplies([](const MqttMessage&) { return std::vector<Bytes>{}; });
  Received<KVXNetworkStatusMessage> out;
  service->getHubsStatus({cached("plug-1")}, nullptr, 5, out.handler());
  const auto asked = command(1);
  signOut("T2");
  // The next user shares the plug's home.
  dataCache().setLocationList({home("L2")});
  dataCache().setAllDevices({device("plug-1", 20, std::nullopt, "L2", kPlugProduct)});
  deliver(
      fromDevice(Frame{.head = "0E C2 C0", .cmdData = "00 05", .tId = tIdOf(asked), .blocks = {block(kEid, "00 14")}}));
  ASSERT_TRUE(pumpUntil([&] { return out.calls() >= 1; }));
  cloudSettled();
  ASSERT_TRUE(out.errors[0]);
  EXPECT_EQ(out.errors[0]->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_TRUE(cloud.requestsTo("/partner/location/getmeshaddr").empty());
}

TEST_F(DeviceHubWaitsTest, AReleasedObserverEndsTheAnswersButNotTheTimeOut) {
  hubReplies([this](const MqttMessage& c) {
    return std::vector<Bytes>{
        fromDevice(Frame{.head = "0E C2 C0", .cmdData = "00 2A", .tId = tIdOf(c), .blocks = {block(kEid, "00 03")}})};
  });
  auto app = std::make_shared<int>(1);
  Received<KVXNetworkStatusMessage> out;
  service->getHubsStatus({cached(kHub)}, app, 3, out.handler());
  app.reset();
  command(1);
  deliver(fromDevice(Frame{.head = "0D 00 00"}));
  EXPECT_EQ(out.calls(), 0U);
  advance(3s);
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), kStatusTimeoutText);
}

// ---- Zigbee ----

TEST_F(DeviceHubWaitsTest, DongleStatusTakesOnlyNetworkNotifications) {
  Received<KVXUsbZigbeeStatus> out;
  service->getZigbeeDongleStatus(*home("L1"), nullptr, 4, out.handler());
  EXPECT_EQ(command(1).topic, topic("loc/L1/49152/cmd"));
  deliver(fromDevice(Frame{.head = "0D C3 C0", .cmdData = "01 00", .blocks = {block(kEid, "00 03")}}));
  deliver(fromDevice(Frame{.head = "0E C3 C0", .cmdData = "01 00"}));  // not a notification
  deliver(fromDevice(Frame{.head = "0D C3 C1", .cmdData = "01 00"}));  // another command
  deliver(fromDevice(Frame{.head = "0D C3 C0", .cmdData = "00 00", .blocks = {block(kEid, "00 07")}}));
  ASSERT_EQ(out.calls(), 2U);
  EXPECT_TRUE(out.values[0]->isAvailable);
  EXPECT_EQ(out.values[0]->deviceUUID, kHub);
  EXPECT_FALSE(out.values[1]->isAvailable);
  advance(4s);
  ASSERT_EQ(out.calls(), 3U);
  EXPECT_EQ(out.lastError(), kStatusTimeoutText);
}

// A record or home the app passes in reaches a hub only in one of the
// user's homes: in another user's home ("L9") or in none at all, nothing is
// sent (not even to an empty home level), and each entry ends as it ends for
// a refused request: its completion once with an error, or a dropped frame.
TEST_F(DeviceHubWaitsTest, WhatTheAppPassesReachesOnlyTheHubsOfTheUsersHomes) {
  using Ended = std::function<void(bool failed)>;
  const auto hubIn = [](const std::optional<std::string>& h) { return device("hub-9", 3, std::nullopt, h); };
  const auto ends = [](Ended ended) {
    return [ended](const auto& value, const std::optional<KVXError>& e) { ended(!value && e); };
  };
  struct Row {
    const char* name;
    bool completes;  // the entry has a completion
    std::function<void(const std::optional<std::string>& home, Ended)> call;
  };
  const std::vector<Row> rows = {
      {"getZigbeeDongleStatus", true,
       [&](const auto& h, Ended ended) {
         const KVXLocation at(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, h);
         service->getZigbeeDongleStatus(at, nullptr, 3, ends(ended));
       }},
      {"startScanZigbeeDevice", true,
       [&](const auto& h, Ended ended) {
         service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, hubIn(h), 30, ends(ended));
       }},
      {"stopScanZigbeeDevice", false, [&](const auto& h, Ended) { service->stopScanZigbeeDevice(hubIn(h)); }},
      {"getIRHubAvailable (the selected home)", true,
       [&](const auto& h, Ended ended) {
         dataCache().setSelectedLocation(h ? home(*h) : nullptr);
         service->getIRHubAvailable(nullptr, 3, ends(ended));
         dataCache().setSelectedLocation(nullptr);
       }},
      {"setIRRemoteLearningModeFor", true,
       [&](const auto& h, Ended ended) {
         service->setIRRemoteLearningModeFor(KVXProductCategoryType::AC, hubIn(h), std::make_shared<int>(0), true,
                                             ends(ended));
       }},
      {"sendVerifyIrTVCommand", false,
       [&](const auto& h, Ended) {
         KVXIrRemoteCmdZipData code;
         code.key = 16;
         code.ird = "10";
         KVXIrRemoteInfo remote;
         remote.protocolCtlType = KVXIrProtocolCtlType::KVIrRawZip;
         remote.remoteCmdData = std::vector<KVXIrRemoteCmdZipData>{code};
         service->sendVerifyIrTVCommand(hubIn(h), KVXIrRemoteCmdType::VOL_UP, remote);
       }},
  };
  std::size_t sent = 0;
  for (const auto& row : rows) {
    for (const auto& h : {std::optional<std::string>("L9"), std::optional<std::string>()}) {
      SCOPED_TRACE(std::string(row.name) + " in " + h.value_or("no home"));
      int calls = 0, failed = 0;
      row.call(h, [&](bool f) { ++calls, failed += f; });
      queue->runReady();
      EXPECT_EQ(calls, row.completes ? 1 : 0);
      EXPECT_EQ(failed, calls);
      // A request of the user's own sent after it is the next the hub hears.
      service->requestStateAndSettingOf(cached("light-1"));
      auto next = command(++sent);
      EXPECT_EQ(next.topic, topic("dev/L1/3/cmd"));
      EXPECT_EQ(KVXIotMessage(next.payload).cmdSection, KVXIotMessageSectionCmd::State);
      advance(60s);
      EXPECT_EQ(calls, row.completes ? 1 : 0);
    }
  }
  EXPECT_EQ(hub.commands().size(), sent);
}

class ZigbeePairingTest : public DeviceHubWaitsTest {
 protected:
  // A pairing report of devices with the given product ids (hex of the text).
  static Bytes paired(std::vector<std::string> productIdHex) {
    Frame f{.head = "0D C3 C3"};
    char count[8];
    std::snprintf(count, sizeof count, "%02X 00", static_cast<unsigned>(productIdHex.size()));
    f.cmdData = count;
    for (std::size_t i = 0; i < productIdHex.size(); ++i) {
      f.blocks.push_back(block(0x20, "0A 0B 0C 0" + std::to_string(i)));
      f.blocks.push_back(block(0x02, productIdHex[i]));
      f.blocks.push_back(block(0x05, "00 1" + std::to_string(i)));
    }
    return fromDevice(f);
  }
  const std::string plug = dizodi::test::hexText("FXZB063154980");  // Zigbee_Plug
  const std::string door = dizodi::test::hexText("FXZB109282490");  // Zigbee_DoorSensor
};

TEST_F(ZigbeePairingTest, TheFirstReportWhoseFirstDeviceHasTheTypeEndsTheScan) {
  Received<std::vector<KVXMeshScannedDevice>> out;
  service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, cached(kHub), 60, out.handler());
  auto start = command(1);
  EXPECT_EQ(start.topic, topic("dev/L1/3/cmd"));
  EXPECT_EQ(Bytes(start.payload.begin(), start.payload.begin() + 5), (Bytes{0x0A, 0xC3, 0xC1, 0x04, 60}));
  // The hub's confirmation, a report led by another type, then the plug.
  deliver(fromDevice(Frame{.head = "0E C3 C1", .tId = tIdOf(start)}));
  deliver(paired({door, plug}));
  EXPECT_EQ(out.calls(), 0U);
  deliver(paired({plug, door}));
  ASSERT_EQ(out.calls(), 1U);
  ASSERT_EQ(out.values[0]->size(), 2U);  // the whole list
  EXPECT_EQ((*out.values[0])[1].productType, KVXProductType::Zigbee_DoorSensor);
  advance(60s);
  EXPECT_EQ(out.calls(), 1U);
}

TEST_F(ZigbeePairingTest, OnlyASuccessForTheStartOtherThanItsConfirmationAborts) {
  Received<std::vector<KVXMeshScannedDevice>> out;
  service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, cached(kHub), 30, out.handler());
  auto start = command(1);
  deliver(fromDevice(Frame{.head = "0E 04 05", .tId = "00 00"}));  // another command's success
  EXPECT_EQ(out.calls(), 0U);
  deliver(fromDevice(Frame{.head = "0E C3 C2", .tId = tIdOf(start)}));
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), "Pairing mode not available");

  // No report: the caller's time-out, once.
  Received<std::vector<KVXMeshScannedDevice>> silent;
  service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, cached(kHub), 30, silent.handler());
  command(2);
  advance(29999ms);
  EXPECT_EQ(silent.calls(), 0U);
  advance(1ms);
  EXPECT_EQ(silent.lastError(), kStatusTimeoutText);
}

// A scan begun by one user ends at that user's sign-out, once, with "You are
// not logged in": a report of a plug paired after the next user signed in
// (same home) does not complete it.
TEST_F(ZigbeePairingTest, ASignOutEndsTheScanAtOnce) {
  for (const std::optional<std::string>& next : {std::optional<std::string>(), std::optional<std::string>("T2")}) {
    SCOPED_TRACE(next.value_or("nobody"));
    const auto sentBefore = hub.commands().size();
    Received<std::vector<KVXMeshScannedDevice>> out;
    service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, cached(kHub), 60, out.handler());
    auto start = command(sentBefore + 1);
    deliver(fromDevice(Frame{.head = "0E C3 C1", .tId = tIdOf(start)}));
    const auto cachedDevices = dataCache().allDevices();
    const std::vector<KVXDevice> devices(cachedDevices.begin(), cachedDevices.end());
    signOut(next);
    if (next) {
      dataCache().setLocationList({home("L1"), home("L2")});
      dataCache().setAllDevices(devices);
    }
    ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
    EXPECT_EQ(out.values[0], std::nullopt);
    ASSERT_TRUE(out.errors[0]);
    EXPECT_EQ(out.errors[0]->description(), "You are not logged in");
    // The plug's report, heard after the sign-out, changes nothing.
    deliver(paired({plug}));
    settle();
    advance(60s);
    EXPECT_EQ(out.calls(), 1U);
    EXPECT_EQ(hub.commands().size(), sentBefore + 1);
    restContext.setAccessToken("T1");
    dataCache().setLocationList({home("L1"), home("L2")});
    dataCache().setAllDevices(devices);
  }
}

TEST_F(ZigbeePairingTest, StopEndsAWaitingStartOnThatHubAtOnce) {
  Received<std::vector<KVXMeshScannedDevice>> here, elsewhere;
  service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, cached(kHub), 60, here.handler());
  service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, cached("plug-1"), 60, elsewhere.handler());
  command(2);
  service->stopScanZigbeeDevice(cached(kHub));
  auto cancel = command(3);
  EXPECT_EQ(cancel.topic, topic("dev/L1/3/cmd"));
  EXPECT_EQ(Bytes(cancel.payload.begin(), cancel.payload.begin() + 5), (Bytes{0x0A, 0xC3, 0xC2, 0x00, 0x00}));
  queue->runReady();
  ASSERT_EQ(here.calls(), 1U);
  EXPECT_EQ(here.lastError(), "Pairing mode not available");
  EXPECT_EQ(elsewhere.calls(), 0U);
  advance(60s);
  EXPECT_EQ(here.calls(), 1U);
  EXPECT_EQ(elsewhere.lastError(), kStatusTimeoutText);
}

TEST_F(ZigbeePairingTest, ValuesThatDoNotFitTheFrameAreRefusedWithoutSending) {
  Received<std::vector<KVXMeshScannedDevice>> longWait, farHub;
  service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, cached(kHub), 256, longWait.handler());
  service->startScanZigbeeDevice(KVXProductType::Zigbee_Plug, device("big", 70000, std::nullopt, "L1"), 10,
                                 farHub.handler());
  queue->runReady();
  EXPECT_EQ(longWait.calls(), 1U);
  EXPECT_NE(longWait.lastError().find("out of range"), std::string::npos) << longWait.lastError();
  EXPECT_EQ(farHub.calls(), 1U);
  EXPECT_NE(farHub.lastError().find("out of range"), std::string::npos) << farHub.lastError();
  settle();
  queue->advance(std::chrono::minutes(5));  // past the longest scan
  settle();
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(longWait.calls(), 1U);
  EXPECT_EQ(farHub.calls(), 1U);
}

TEST_F(ZigbeePairingTest, AddingRegistersTheDeviceThenSyncsTheHubBeforeTheJoin) {
  KVXProductModel model;
  model.productID = "FXZB063154980";
  model.baseInfo = std::vector<std::int64_t>{1, 4, 9};
  model.categoryInfo = std::vector<std::int64_t>{3, 7};
  dataCache().setProductList({model});
  cloud.reply("POST", "/partner/device/add",
              Reply{200, R"([{"uuid":"0a0b0c0d0e0f","rootUuid":"hub0000000001","eid":31,"locationId":"L1"}])"});
  const auto paired = dizodi::test::pairedZigbeePlug();
  std::vector<std::int64_t> progress;
  Received<KVXDevice> out;
  service->addZigbeeDevice(
      paired, cached(kHub), [&](std::int64_t p) { progress.push_back(p); }, out.handler());
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_FALSE(out.errors[0]) << out.lastError();
  EXPECT_EQ(out.values[0]->uuid, "0a0b0c0d0e0f");
  EXPECT_EQ(progress, (std::vector<std::int64_t>{10, 50, 70}));
  auto body = cloud.requestsTo("/partner/device/add")[0].json();
  EXPECT_EQ(body[0]["nwkAddr"], "1a2b");
  EXPECT_EQ(body[0]["rootUuid"], kHub);

  // The hub hears the sync frame (Device, DEVICE_SYNC_DEV_JOINED, 00 00, the
  // uuid) and then the join announcement.
  auto sync = command(1);
  auto join = command(2);
  EXPECT_EQ(sync.topic, topic("dev/L1/3/cmd"));
  EXPECT_EQ(Bytes(sync.payload.begin(), sync.payload.begin() + 5), (Bytes{0x0A, 0x04, 0x05, 0x00, 0x00}));
  EXPECT_EQ(Bytes(sync.payload.end() - 8, sync.payload.end()), (Bytes{0x01, 0x06, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));
  EXPECT_EQ(join.topic, topic("dev/L1/3/cmd"));
  EXPECT_EQ(Bytes(join.payload.begin(), join.payload.begin() + 5), (Bytes{0x0A, 0x04, 0x05, 0x07, 0x00}));
}

// The app lets go of the service before the add's first step, posted to the
// library queue, runs there: the add ends once, with "The library instance of
// this service is gone"; nothing of the released service is touched
// (AddressSanitizer watches), no progress is reported and nothing is sent.
TEST_F(ZigbeePairingTest, AnAddWhoseServiceGoesBeforeItsFirstStepEndsOnce) {
  KVXProductModel model;
  model.productID = "FXZB063154980";
  dataCache().setProductList({model});
  cloud.reply("POST", "/partner/device/add",
              Reply{200, R"([{"uuid":"0a0b0c0d0e0f","rootUuid":"hub0000000001","eid":31,"locationId":"L1"}])"});
  std::vector<std::int64_t> progress;
  Received<KVXDevice> out;
  // Called off the library queue (an app's thread): the first step is posted there.
  const auto hub = cached(kHub);
  std::thread app([&] {
    service->addZigbeeDevice(
        dizodi::test::pairedZigbeePlug(), hub, [&](std::int64_t p) { progress.push_back(p); }, out.handler());
  });
  app.join();
  service.reset();
  queue->runReady();
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), "The library instance of this service is gone");
  EXPECT_TRUE(progress.empty());
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0U);
}

TEST_F(ZigbeePairingTest, AProductWithoutACatalogueEntryFailsWithoutARequest) {
  dataCache().setProductList({});
  KVXMeshScannedDevice paired;
  paired.id = "FXZB063154980";
  std::vector<std::int64_t> progress;
  Received<KVXDevice> out;
  service->addZigbeeDevice(
      paired, cached(kHub), [&](std::int64_t p) { progress.push_back(p); }, out.handler());
  queue->runReady();
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), "An error occurred, please try again later");
  EXPECT_EQ(out.errors[0]->errorCode(), KVXErrorCode::addDeviceFailed);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{10}));
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0U);

  // A refused add passes the cloud's error on as addDeviceFailed.
  KVXProductModel model;
  model.productID = "FXZB063154980";
  dataCache().setProductList({model});
  cloud.reply("POST", "/partner/device/add", Reply{500, R"({"message":"no"})"});
  Received<KVXDevice> refused;
  service->addZigbeeDevice(paired, cached(kHub), nullptr, refused.handler());
  ASSERT_TRUE(pumpUntil([&] { return refused.calls() == 1; }));
  EXPECT_EQ(refused.errors[0]->errorCode(), KVXErrorCode::addDeviceFailed);
}

}  // namespace

namespace {

// ---- a sign-out while a call waits on a hub ----

// Who signs in after the user who started a call signed out.
enum class NextHubUser { nobody, sameHome, sameHomeIdOwnHub };

// A call that waits on a hub, started in home L1 on the hub of kHubUuid (eid 3).
struct HubWait {
  const char* name;
  std::function<void(KVXDataManager&, KVXDeviceServices&, std::function<void(std::optional<KVXError>)>)> start;
};

constexpr const char* kHubUuid = "hub0000000001";

// Each call's completion, whatever its value type, as its error alone.
template <class T>
dizodi::Completion<T> errorOnly(std::function<void(std::optional<KVXError>)> ended) {
  return [ended](std::optional<T>, std::optional<KVXError> e) { ended(std::move(e)); };
}

const std::vector<HubWait>& hubWaits() {
  static const std::vector<HubWait> waits = {
      {"settings", [](KVXDataManager&, KVXDeviceServices& s,
                      auto ended) { s.getDeviceSettings("light-1", errorOnly<std::vector<KVXDeviceSetting>>(ended)); }},
      {"hubStatus",
       [](KVXDataManager& c, KVXDeviceServices& s, auto ended) {
         s.getHubsStatus({*c.deviceWithUuid(kHubUuid)}, nullptr, 30, errorOnly<KVXNetworkStatusMessage>(ended));
       }},
      {"zigbeeDongleStatus",
       [](KVXDataManager&, KVXDeviceServices& s, auto ended) {
         s.getZigbeeDongleStatus(*home("L1"), nullptr, 30, errorOnly<KVXUsbZigbeeStatus>(ended));
       }},
      {"zigbeeScan",
       [](KVXDataManager& c, KVXDeviceServices& s, auto ended) {
         s.startScanZigbeeDevice(KVXProductType::Zigbee_Plug, *c.deviceWithUuid(kHubUuid), 60,
                                 errorOnly<std::vector<KVXMeshScannedDevice>>(ended));
       }},
      {"irHubAvailable",
       [](KVXDataManager& c, KVXDeviceServices& s, auto ended) {
         c.setSelectedLocation(KVXDataManager::findLocation(c.locationList(), "L1"));
         s.getIRHubAvailable(nullptr, 30, errorOnly<KVXNetworkStatusMessage>(ended));
       }},
      {"firmwareUpdate", [](KVXDataManager&, KVXDeviceServices& s,
                            auto ended) { s.requestUpdateFirmwareForDeviceWith("plug-1", errorOnly<bool>(ended)); }},
      {"firmwareUpdateNamed",
       [](KVXDataManager&, KVXDeviceServices& s, auto ended) {
         s.requestUpdateFirmwareForDeviceWith("plug-1", "3.0.2", errorOnly<bool>(ended));
       }},
      {"irLearningMode",
       [](KVXDataManager& c, KVXDeviceServices& s, auto ended) {
         static const auto owner = std::make_shared<int>(0);
         s.setIRRemoteLearningModeFor(KVXProductCategoryType::AC, *c.deviceWithUuid(kHubUuid), owner, true,
                                      errorOnly<dizodi::ir::LearningResult>(ended));
       }},
  };
  return waits;
}

class HubWaitSignOutTest : public DeviceHubWaitsTest,
                           public ::testing::WithParamInterface<std::tuple<std::size_t, NextHubUser>> {};

// A sign-out while the call waits ends it at once, once, with "You are not
// logged in"; the hub's answers that come afterwards change nothing, and
// nothing more goes to the hub for it, whoever signs in next.
TEST_P(HubWaitSignOutTest, ASignOutEndsTheWaitAtOnce) {
  const auto& wait = hubWaits()[std::get<0>(GetParam())];
  const NextHubUser next = std::get<1>(GetParam());
  std::vector<std::optional<KVXError>> ends;
  wait.start(dataCache(), *service, [&](std::optional<KVXError> e) { ends.push_back(std::move(e)); });
  const auto asked = command(1);
  ASSERT_TRUE(ends.empty());
  signOut(next == NextHubUser::nobody ? std::nullopt : std::optional<std::string>("T2"));
  if (next != NextHubUser::nobody) {
    dataCache().setLocationList({home("L1"), home("L2")});
    // The next user's home L1 has a hub of the same id at another address.
    dataCache().setAllDevices({device(kHub, next == NextHubUser::sameHome ? 3 : 5, std::nullopt, "L1", kHubProduct)});
  }
  ASSERT_TRUE(pumpUntil([&] { return !ends.empty(); }));
  ASSERT_TRUE(ends[0]);
  EXPECT_EQ(ends[0]->description(), "You are not logged in");
  // The hub answers afterwards; a marker passes it; every time limit passes.
  hubAnswer(asked, KVXIotMessageCmdType::NOTIFY_SUCESSS);
  settleAll(cloud);
  advance(120s);
  settle();
  EXPECT_EQ(ends.size(), 1U);
  EXPECT_EQ(hub.commands().size(), 1U);
}

std::string hubWaitName(const ::testing::TestParamInfo<std::tuple<std::size_t, NextHubUser>>& info) {
  const char* next[] = {"Nobody", "SameHome", "SameHomeIdOwnHub"};
  return std::string(hubWaits()[std::get<0>(info.param)].name) + "_" + next[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EachHubWait, HubWaitSignOutTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, hubWaits().size()),
                                            ::testing::Values(NextHubUser::nobody, NextHubUser::sameHome,
                                                              NextHubUser::sameHomeIdOwnHub)),
                         hubWaitName);

}  // namespace
