// The app's subscriptions to what hubs report about a device, and the state
// requests, against the real broker and the simulated hub.
#include <gtest/gtest.h>

#include "dizodi/frames/device_info_messages.h"

#include "support/device_waits_fixture.h"

namespace {

using dizodi::test::kAttr;
using dizodi::test::kSizeSetting;

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::device;
using dizodi::test::Frame;
using dizodi::test::home;
using dizodi::test::Received;

constexpr std::uint8_t kElm = 0x41;

class DeviceSubscriptionsTest : public dizodi::test::DeviceWaitsTest {
 protected:
  // A state report of the element 1 of `eid`.
  static Bytes report(const char* eidHex) {
    return fromDevice(Frame{.head = "0D 01 04",
                            .blocks = {block(kElm, std::string(eidHex) + " 00 01"), block(kAttr, "00 01 00 01")}});
  }
  // A settings reply of `eid` (one touch setting), with transaction id `tId`.
  static Bytes settings(const char* eidHex, std::string tId = Frame{}.tId) {
    return fromDevice(Frame{.head = "0D 0F 40",
                            .tId = std::move(tId),
                            .blocks = {block(kSizeSetting, std::string(eidHex) + " 00 01 00 01"),
                                       block(kAttr, "10 01 10 00 FF FF 00 1E")}});
  }
};

TEST_F(DeviceSubscriptionsTest, OneEntryPerObserverAndTheSharedDefaultIsOneObserver) {
  auto app = std::make_shared<int>(1);
  Received<KVXDeviceState> light, hubState, shared;
  Received<KVXDeviceSettingResponse> sharedSettings;
  service->subscribeStateChangeOfDeviceWith("light-1", app, light.handler());
  service->subscribeStateChangeOfDeviceWith(kHub, app, hubState.handler());  // replaces the light's
  service->subscribeStateChangeOfDeviceWith("light-1", nullptr, shared.handler());
  service->subscribeSettingsOf(cached("light-1"), nullptr, sharedSettings.handler());  // replaces it

  deliver(report("00 09"));
  deliver(report("00 03"));
  deliver(settings("00 09"));
  EXPECT_EQ(light.calls(), 0U);
  EXPECT_EQ(shared.calls(), 0U);
  ASSERT_EQ(hubState.calls(), 1U);  // the hub's report only
  EXPECT_EQ(hubState.values[0]->deviceUUID, kHub);
  ASSERT_EQ(sharedSettings.calls(), 1U);
  EXPECT_EQ(sharedSettings.values[0]->settings.size(), 1U);
  EXPECT_FALSE(sharedSettings.errors[0]);
}

TEST_F(DeviceSubscriptionsTest, StatesAreDeliveredOnlyWhenTheyHoldTheDevicesElement) {
  Received<KVXDeviceState> one, list;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  service->subscribeStateChangeOfDeviceWith("light-1", a, one.handler());
  service->subscribeStateChangeOf({cached("door-1"), cached(kHub), device("no-eid", std::nullopt, std::nullopt, "L1")},
                                  b, list.handler());
  deliver(report("00 09"));
  deliver(report("00 0C"));
  deliver(settings("00 09"));  // no state of the light in it
  deliver(report("00 03"));
  ASSERT_EQ(one.calls(), 1U);
  EXPECT_EQ(one.values[0]->deviceEID, 9);
  EXPECT_EQ(one.values[0]->stateValues.size(), 1U);
  ASSERT_EQ(list.calls(), 2U);  // by eid: the door and the hub
  EXPECT_EQ(list.values[0]->deviceEID, 12);
  EXPECT_EQ(list.values[1]->deviceEID, 3);
}

TEST_F(DeviceSubscriptionsTest, TheEventFormDeliversStatesAndOtaProgressOfTheDevice) {
  auto d = device("0A0B0C0E", 9, kHub, "L1", kPlugProduct);
  dataCache().updateDevice(d);
  std::vector<std::shared_ptr<const KVXIotMessage>> got;
  service->subscribeEventChangeOfDeviceWith("0A0B0C0E", nullptr,
                                            [&](std::shared_ptr<const KVXIotMessage> m, std::optional<KVXError> e) {
                                              EXPECT_FALSE(e);
                                              got.push_back(std::move(m));
                                            });
  const auto progress = [](const char* sender) {
    Frame f{.head = "0D 0F FE", .cmdData = "01 00", .sender = sender, .blocks = {block(0x05, "00 32")}};
    return f.bytes();
  };
  deliver(report("00 09"));
  deliver(progress("0a 0b 0c 0e"));  // the device's uuid in another case
  deliver(progress("0a 0b 0c 0f"));  // another device
  deliver(fromDevice(Frame{.head = "0D 0F FD", .blocks = {block(0x71, "31 2E 30")}}));  // another Setting command
  deliver(settings("00 09"));
  ASSERT_EQ(got.size(), 2U);
  EXPECT_NE(std::dynamic_pointer_cast<const KVXDeviceState>(got[0]), nullptr);
  auto ota = std::dynamic_pointer_cast<const KVXOtaProgressInfoResponse>(got[1]);
  ASSERT_NE(ota, nullptr);
  EXPECT_EQ(ota->progress, 50);
}

TEST_F(DeviceSubscriptionsTest, TheStateAndSettingsFormSplitsBySection) {
  Received<KVXDeviceState> states;
  Received<KVXDeviceSettingResponse> replies;
  service->subscribeStateChangeAndSettingsOf(cached("light-1"), nullptr, states.handler(), replies.handler());
  deliver(report("00 09"));
  deliver(settings("00 09"));
  deliver(settings("00 0C"));  // another device
  EXPECT_EQ(states.calls(), 1U);
  EXPECT_EQ(replies.calls(), 1U);
}

TEST_F(DeviceSubscriptionsTest, TheReportTopicStaysWhileAStateSubscriptionLives) {
  // Published on the library's own connection, so each message reaches the
  // broker after the (un)subscriptions made before it.
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  Received<KVXDeviceState> first, second;
  service->subscribeStateChangeOfDeviceWith("light-1", a, first.handler());
  service->subscribeStateChangeOfDeviceWith("light-1", b, second.handler());
  queue->runReady();
  const std::string reports = hub.userReportTopic();
  deliverFromApp(report("00 09"), reports);
  EXPECT_EQ(second.calls(), 1U);

  // The user hook's resubscription leaves it alone; so does one observer leaving.
  mqtt->subscribeEventTopics();
  service->unSubscribeDeviceStateChangeOf(a);
  queue->runReady();
  deliverFromApp(report("00 09"), reports);
  EXPECT_EQ(second.calls(), 2U);
  EXPECT_EQ(first.calls(), 1U);  // only the report before it left

  // The last state subscription gone, the topic is unsubscribed.
  service->unSubscribeDeviceStateChangeOf(b);
  queue->runReady();
  std::size_t heardOnReports = 0;
  auto probe = std::make_shared<int>(3);
  mqtt->rptTopicDidReceiveMessage.addObserver(probe, {KVXObservableOptions::new_},
                                              [&](auto&, auto) { ++heardOnReports; });
  mqtt->publish(reports, report("00 09"), 0, false);
  deliverFromApp(report("00 03"), hub.userNotifyTopic());
  EXPECT_EQ(heardOnReports, 0U);
}

TEST_F(DeviceSubscriptionsTest, TheServicesOwnWaitsLeaveObserverlessSubscriptionsRunning) {
  Received<KVXDeviceState> shared;
  service->subscribeStateChangeOfDeviceWith("light-1", nullptr, shared.handler());
  Received<std::vector<KVXDeviceSetting>> query;
  Received<std::vector<KVXLog>> log;
  service->getDeviceSettings("light-1", query.handler());
  service->getSensorLogOf("door-1", dizodi::wallNow(), 1, log.handler());
  deliver(settings("00 09", tIdOf(command(1))));  // ends the query
  advance(std::chrono::seconds(1));               // ends the log request
  EXPECT_EQ(query.calls(), 1U);
  EXPECT_EQ(log.calls(), 1U);
  deliver(report("00 09"));
  EXPECT_EQ(shared.calls(), 1U);

  // Unsubscribing without observer ends the shared default's entries only.
  Received<std::vector<KVXDeviceSetting>> pending;
  service->getDeviceSettings("light-1", pending.handler());
  service->unSubscribeDeviceStateChangeOf(nullptr);
  deliver(report("00 09"));
  deliver(settings("00 09", tIdOf(command(3))));
  EXPECT_EQ(shared.calls(), 1U);
  EXPECT_EQ(pending.calls(), 1U);
  EXPECT_FALSE(pending.errors[0]);
}

TEST_F(DeviceSubscriptionsTest, StateRequestsGoToTheRootsTopic) {
  service->requestStateOfDeviceWith("light-1");
  auto plain = command(1);
  EXPECT_EQ(plain.topic, topic("dev/L1/3/cmd"));
  KVXIotMessage frame(plain.payload);
  EXPECT_EQ(frame.cmdType, KVXIotMessageCmdType::GET);
  EXPECT_EQ(frame.cmdSection, KVXIotMessageSectionCmd::State);
  EXPECT_EQ(Bytes(plain.payload.begin() + 3, plain.payload.begin() + 5), (Bytes{0x00, 0x00}));
  EXPECT_EQ(dizodi::test::Bytes(plain.payload.end() - 4, plain.payload.end()), (Bytes{0x40, 0x02, 0x00, 0x09}));

  // With settings; a root that is not cached: the device's own eid.
  service->requestStateAndSettingOf(cached("orphan"));
  auto withSettings = command(2);
  EXPECT_EQ(withSettings.topic, topic("dev/L1/14/cmd"));
  EXPECT_EQ(Bytes(withSettings.payload.begin() + 3, withSettings.payload.begin() + 5), (Bytes{0x01, 0x00}));

  // No eid anywhere: an empty level and EID 0.
  service->requestStateAndSettingOf(device("bare", std::nullopt, std::nullopt, "L2"));
  auto bare = command(3);
  EXPECT_EQ(bare.topic, topic("dev/L2//cmd"));
  EXPECT_EQ(Bytes(bare.payload.end() - 4, bare.payload.end()), (Bytes{0x40, 0x02, 0x00, 0x00}));

  // An uncached uuid sends nothing.
  service->requestStateOfDeviceWith("nope");
  service->requestStateOfDeviceWith(kHub);
  EXPECT_EQ(command(4).topic, topic("dev/L1/3/cmd"));
  EXPECT_EQ(hub.commands().size(), 4U);
}

// A state request takes the target a command to the same device takes.
TEST_F(DeviceSubscriptionsTest, StateRequestsGoWhereTheDevicesCommandsGo) {
  dataCache().updateDevice(device("away", 15, kHub, "L2", kLightProduct));
  struct Case {
    const char* uuid;
    const char* topic;
  };
  const Case cases[] = {
      {"light-1", "dev/L1/3/cmd"},  // behind a cached hub: the hub's eid
      {"orphan", "dev/L1/14/cmd"},  // its hub not cached: its own eid
      {"away", "dev/L2/3/cmd"},     // the hub's eid, its own location
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    service->sendDeviceSettingMessage(cached(c.uuid), KVXValueOnOff::make(1));
    advance(std::chrono::milliseconds(300));  // past the local-network try
    const auto setting = command(++sent);
    service->requestStateAndSettingOf(cached(c.uuid));
    const auto state = command(++sent);
    EXPECT_EQ(KVXIotMessage(setting.payload).cmdSection, KVXIotMessageSectionCmd::Setting);
    EXPECT_EQ(KVXIotMessage(state.payload).cmdSection, KVXIotMessageSectionCmd::State);
    EXPECT_EQ(setting.topic, topic(c.topic));
    EXPECT_EQ(state.topic, setting.topic);
  }
}

// A subscription by uuid hears of that device only while it is cached: once
// the user signed out and another's device holds the eid, or the device was
// deleted, the eid names another device.
TEST_F(DeviceSubscriptionsTest, ASubscriptionByUuidEndsWithTheCachedDevice) {
  Received<KVXDeviceState> state;
  std::vector<std::shared_ptr<const KVXIotMessage>> events;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  service->subscribeStateChangeOfDeviceWith("light-1", a, state.handler());
  service->subscribeEventChangeOfDeviceWith(
      "light-1", b, [&](std::shared_ptr<const KVXIotMessage> m, std::optional<KVXError>) { events.push_back(m); });
  deliver(report("00 09"));
  ASSERT_EQ(state.calls(), 1U);
  ASSERT_EQ(events.size(), 1U);

  dataCache().setAllDevices({device("their-light", 9, std::nullopt, "L1", kLightProduct)});
  deliver(report("00 09"));
  deliver(report("00 03"));  // everything before it has arrived
  EXPECT_EQ(state.calls(), 1U);
  EXPECT_EQ(events.size(), 1U);
}

// A record of a device in a home the user does not have (another user's, as
// an app may have kept it) is sent nowhere: its home's topic is not the
// user's. The hubs' status of such a hub ends at once with an error.
TEST_F(DeviceSubscriptionsTest, ARecordOfAnotherUsersHomeReachesNoHub) {
  const auto foreign = device("light-9", 9, "hub-9", "L9", kLightProduct);
  service->requestStateAndSettingOf(foreign);
  service->sendDeviceSettingMessage(foreign, KVXValueOnOff::make(1));
  Received<KVXNetworkStatusMessage> status;
  service->getHubsStatus({device("hub-9", 3, std::nullopt, "L9", kHubProduct)}, nullptr, 3, status.handler());
  advance(std::chrono::seconds(4));
  EXPECT_TRUE(hub.commands().empty());
  ASSERT_EQ(status.calls(), 1U);
  EXPECT_FALSE(status.values[0]);
  EXPECT_TRUE(status.errors[0]);

  // The same records in a home of the user still go out.
  service->requestStateAndSettingOf(device("light-9", 9, "hub-9", "L2", kLightProduct));
  EXPECT_EQ(command(1).topic, topic("dev/L2/9/cmd"));
}

}  // namespace
