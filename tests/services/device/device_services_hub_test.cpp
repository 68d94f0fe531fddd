// The device service's frames to hubs, against the real broker and the
// simulated hub: join and removal announcements after the cloud's answers
// (loopback cloud), and the control, setting and remote-simulator commands.
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/records/automation/scenario_target.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/services/account/auth_services.h"
#include "dizodi/services/device/device_services.h"

#include "support/catalogue_fixture.h"
#include "support/device_records.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::kHubProduct;
using dizodi::test::kLightProduct;
using Bytes = std::vector<std::uint8_t>;
using dizodi::test::device;
using dizodi::test::home;
using dizodi::test::Outcome;
using dizodi::test::Reply;

// The blocks of a frame as built here (the reader stops at a section
// command it does not know, so the header is skipped by its layout: eleven
// bytes, then the sender id).
std::optional<Bytes> blockData(const Bytes& frame, KVXBlockDataType type) {
  // Byte 10 holds the length of the sender id, so the blocks start at 11 plus that value: with an
  // id of 8 bytes, at offset 19. The first test protects the read of byte 10 and the second the
  // subspan, which must not start past the end. A frame too short for either gives no value, as
  // does one without a matching block.
  if (frame.size() < 11 || frame.size() < 11u + frame[10]) return std::nullopt;
  auto blocks = KVXIotMessage::parseBlockDatas(std::span<const std::uint8_t>(frame).subspan(11u + frame[10]));
  // The first block of the type that has data wins; one without data is passed over.
  for (const auto& b : blocks) {
    if (b.type == type && b.dataBytes) return *b.dataBytes;
  }
  return std::nullopt;
}
// The two cmdData bytes.
Bytes cmdData(const Bytes& frame) { return frame.size() < 5 ? Bytes{} : Bytes{frame[3], frame[4]}; }

class DeviceServicesHubTest : public dizodi::test::HubFixture {
 protected:
  // Home L1 has a hub with element id 3 and a light under it with id 9. Home L2 has a hub without
  // an element id, for the cases where no topic can be formed. The cache is filled before the
  // broker connection is made.
  DeviceServicesHubTest() {
    dizodi::test::loadFixtureCatalogue();
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    restContext.installation = kInstallation;
    service = std::make_shared<KVXDeviceServices>(context());
    dataCache().setLocationList({home("L1"), home("L2")});
    dataCache().setAllDevices({device(kHub, 3, std::nullopt, "L1", kHubProduct),
                               device("light-1", 9, kHub, "L1", kLightProduct),
                               device("hub-no-eid", std::nullopt, std::nullopt, "L2", kHubProduct)});
    EXPECT_TRUE(connectMqtt());
  }
  // Work still queued runs before and after the HTTP client is dropped, while the service and the
  // loopback cloud still exist.
  ~DeviceServicesHubTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
  }

  // Gives the commands in order of arrival since the start of the test, not since the last call,
  // so an index such as [1] means the second frame ever sent on that topic.
  std::vector<dizodi::test::MqttMessage> on(const std::string& t) {
    std::vector<dizodi::test::MqttMessage> out;
    for (const auto& c : hub.commands()) {
      if (c.topic == t) out.push_back(c);
    }
    return out;
  }
  // Shows that nothing more was published: a marker sent on the same
  // connection arrives after everything published before it.
  void marker() {
    // The counter gives each marker a topic of its own; on a reused one the wait would end at once
    // on the earlier marker. Markers are recorded as commands too, which is why expected totals
    // add markers_.
    const auto t = topic("dev/marker-" + std::to_string(++markers_) + "/cmd");
    mqtt->publish(t, Bytes{0xee}, 0, false);
    EXPECT_TRUE(pumpUntil([&] { return !on(t).empty(); }));
  }
  // Commands to a device try the local network first: let that fail.
  void passLocalDeadline() {
    // Ready work runs first so that the local attempt is under way when the clock jumps. Without
    // the 300 ms step the command would stay waiting on the local network, as the clock moves only
    // by hand.
    queue->runReady();
    queue->advance(std::chrono::milliseconds(300));
  }
  // The one command on `t` (waits for it; fails when there is not exactly one).
  Bytes only(const std::string& t) {
    // Waiting for the first frame alone would miss a duplicate that arrives a little later; the
    // marker after it flushes such a frame out before the count. Since frames add up over the
    // test, this works once per topic: a second command on the same topic has to be looked up with
    // on().
    EXPECT_TRUE(pumpUntil([&] { return !on(t).empty(); })) << t;
    marker();
    auto got = on(t);
    EXPECT_EQ(got.size(), 1u) << t;
    return got.empty() ? Bytes{} : got[0].payload;
  }
  std::size_t commandCount() { return hub.commands().size(); }
  // Chooses the home that is used for groups whose record names none.
  void select(const std::string& uuid) {
    dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), uuid));
  }

  static constexpr const char* kHub = "hub0000000001";
  dizodi::test::LoopbackCloud cloud;
  std::shared_ptr<KVXDeviceServices> service;
  int markers_ = 0;
};

TEST_F(DeviceServicesHubTest, AddedDevicesAreAnnouncedOnTheirRootDevicesTopic) {
  // The answer covers four cases: a root that is cached with an element id, a root cached without
  // one, a root not in the cache, and a new device without a root. What is announced follows these
  // records, not the device "x" in the request.
  cloud.reply("POST", "/partner/device/add",
              Reply{200, R"([{"uuid":"n1","rootUuid":"hub0000000001","eid":12,"locationId":"L1"},)"
                         R"({"uuid":"n2","rootUuid":"hub-no-eid","eid":13},)"
                         R"({"uuid":"n3","rootUuid":"uncached-hub","eid":14},)"
                         R"({"uuid":"hub-new","eid":20,"locationId":"L2","productInfos":[3,12,0]}])"});
  Outcome<std::vector<KVXDevice>> out;
  service->addDevices({device("x", std::nullopt, std::nullopt, "L1")}, out.completion());
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_FALSE(out.error) << out.message();

  // Under the cached hub: its topic, its eid as the root address.
  auto joined = only(topic("dev/L1/3/cmd"));
  KVXIotMessage m(joined);
  EXPECT_EQ(m.cmdSection, KVXIotMessageSectionCmd::Device);
  auto info = blockData(joined, KVXBlockDataType::BLOCK_EID_INFO);
  ASSERT_TRUE(info && info->size() >= 4);
  // Two big-endian pairs: the new device's id 12 as 00 0c, then its root's id 3 as 00 03.
  EXPECT_EQ((Bytes{(*info)[0], (*info)[1], (*info)[2], (*info)[3]}), (Bytes{0x00, 0x0c, 0x00, 0x03}));
  // A root without eid and an uncached hub hear nothing; a new hub
  // announces itself on its own topic.
  only(topic("dev/L2/20/cmd"));
  EXPECT_TRUE(on(topic("dev/L2//cmd")).empty());
  // Two announcements, for n1 and hub-new, plus the markers sent by the two only() calls.
  EXPECT_EQ(commandCount(), 2u + markers_);
}

TEST_F(DeviceServicesHubTest, ARemovalFrameGoesToTheHubWhileTheDeviceIsStillCached) {
  cloud.reply("POST", "/partner/device/delete", Reply{200, R"({"uuid":"hub0000000001"})"});
  Outcome<KVXDevice> out;
  service->deleteDeviceWith(kHub, out.completion());
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  ASSERT_FALSE(out.error) << out.message();
  // Topic and block both need the home and element id of the hub's record, and that record is gone
  // from the cache once the deletion has completed. The frame must therefore be built before the
  // record is dropped.
  auto removed = only(topic("dev/L1/3/cmd"));
  KVXIotMessage m(removed);
  EXPECT_EQ(m.cmdSection, KVXIotMessageSectionCmd::Device);
  EXPECT_EQ(blockData(removed, KVXBlockDataType::BLOCK_EID), (Bytes{0x00, 0x03}));
  EXPECT_FALSE(dataCache().deviceWithUuid(std::string(kHub)));

  // A device under that (now uncached) hub is removed without a frame.
  cloud.reply("POST", "/partner/device/delete", Reply{200, R"({"uuid":"light-1"})"});
  Outcome<KVXDevice> light;
  service->deleteDeviceWith("light-1", light.completion());
  ASSERT_TRUE(pumpUntil([&] { return light.calls == 1; }));
  marker();
  // The total is still the hub's one removal frame plus the markers. The light's own record was
  // cached, but its root no longer was, so there was no topic to send to.
  EXPECT_EQ(commandCount(), 1u + markers_);
  EXPECT_FALSE(dataCache().deviceWithUuid(std::string("light-1")));
}

TEST_F(DeviceServicesHubTest, DeviceControlGoesToTheRootHubsTopicWithTheGivenElements) {
  auto motor = device("motor-1", 4, kHub, "L1", kLightProduct);
  // The second number is the category byte that opens the frame's cmdData: 19 here becomes 0x13,
  // and the light's 2 becomes 0x02.
  motor.productInfos = std::vector<std::int64_t>{100, 19, 30};
  auto light = dataCache().deviceWithUuid(std::string("light-1"));
  light->productInfos = std::vector<std::int64_t>{1, 2, 0};
  // The control call takes only a uuid and reads the rest from the cache, so changed records have
  // to be stored first.
  dataCache().updateDevice(*light);
  dataCache().updateDevice(motor);

  service->sendControlDeviceMessageWith("light-1", KVXValueOnOff::make(1), {1, 2});
  passLocalDeadline();
  auto frame = only(topic("dev/L1/3/cmd"));
  EXPECT_EQ(cmdData(frame), (Bytes{0x02, 0x00}));  // LIGHT, no delay
  // The light's own eid, its protocol, then the elements given (not its own).
  EXPECT_EQ(blockData(frame, KVXBlockDataType::BLOCK_EID_PRTC_ELMS),
            (Bytes{0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}));

  service->sendControlDeviceMessageWith("motor-1", KVXValueOnOff::make(0), {});
  passLocalDeadline();
  // only() cannot be used again, because this topic already holds the light's frame.
  EXPECT_TRUE(pumpUntil([&] { return on(topic("dev/L1/3/cmd")).size() == 2; }));
  EXPECT_EQ(cmdData(on(topic("dev/L1/3/cmd"))[1].payload), (Bytes{0x13, 0x00}));  // MOTOR_CONTROLLER

  // No category byte (OTHER) or no cached device: nothing, one log line each.
  service->sendControlDeviceMessageWith(kHub, KVXValueOnOff::make(1), {});
  service->sendControlDeviceMessageWith("nope", KVXValueOnOff::make(1), {});
  passLocalDeadline();
  marker();
  EXPECT_EQ(on(topic("dev/L1/3/cmd")).size(), 2u);
  EXPECT_TRUE(log.contains("device control: command dropped"));
}

TEST_F(DeviceServicesHubTest, ADeviceAndItsRootHubAreReachedOverTheLocalNetworkFirst) {
  // The hub is made reachable on the local network of home L1 and given an answer, so a send can
  // finish there without the broker.
  hub.serveLocalNetwork(*dnssd, "L1");
  hub.setLocalAnswer(Bytes{0x00, 0x01});
  auto light = *dataCache().deviceWithUuid(std::string("light-1"));
  light.productInfos = std::vector<std::int64_t>{1, 2, 0};
  dataCache().updateDevice(light);
  // The hub's record has no root, so the last case shows that a hub is reached directly under its
  // own record.
  const auto root = *dataCache().deviceWithUuid(std::string(kHub));
  struct Case {
    const char* name;
    std::function<void()> send;
    KVXIotMessageSectionCmd section;
  };
  const Case cases[] = {
      {"control of a device under the hub",
       [&] { service->sendControlDeviceMessageWith("light-1", KVXValueOnOff::make(1), {}); },
       KVXIotMessageSectionCmd::State},
      {"setting of a device under the hub", [&] { service->sendDeviceSettingMessage(light, KVXValueOnOff::make(1)); },
       KVXIotMessageSectionCmd::Setting},
      {"setting of the hub itself", [&] { service->sendDeviceSettingMessage(root, KVXValueOnOff::make(1)); },
       KVXIotMessageSectionCmd::Setting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Local frames add up over the cases, so each one waits for its own frame relative to this
    // count.
    const auto frames = hub.localFrames().size();
    c.send();
    // The hub's answer ends the exchange before its deadline: the manual
    // clock never moves here.
    ASSERT_TRUE(pumpUntil([&] { return hub.localFrames().size() == frames + 1 && local->pendingExchanges() == 0; },
                          std::chrono::seconds(3)));
    EXPECT_EQ(KVXIotMessage(hub.localFrames().back()).cmdSection, c.section);
  }
  // Shows that no command was also sent through the broker.
  marker();
  EXPECT_TRUE(on(topic("dev/L1/3/cmd")).empty());
}

TEST_F(DeviceServicesHubTest, GroupAndHomeCommandsGoToTheLocationTopic) {
  // Home and address are optional so that the test can leave out one at a time: room-1 has no home
  // and room-2 no address.
  auto makeGroup = [](std::string uuid, std::optional<std::string> location, std::optional<std::int64_t> address) {
    return std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, std::move(location), std::nullopt, address,
                                      std::nullopt, std::nullopt, std::move(uuid), std::vector<KVXDevice>{});
  };
  auto group = makeGroup("room-1", std::nullopt, 7);
  auto unaddressed = makeGroup("room-2", "L1", std::nullopt);
  dataCache().setGroupList({group, unaddressed});
  // room-1 names no home, so its topic takes the selected one, which gives loc/L2/7/cmd.
  select("L2");

  service->sendControlGroupMessageWith("room-1", KVXProductCategoryType::LIGHT, KVXValueOnOff::make(1));
  auto frame = only(topic("loc/L2/7/cmd"));
  // Address 7, protocol 1, then the address again as the element: 00 07, 00 01, 00 07.
  EXPECT_EQ(blockData(frame, KVXBlockDataType::BLOCK_EID_PRTC_ELMS), (Bytes{0x00, 0x07, 0x00, 0x01, 0x00, 0x07}));

  service->sendControlLocationMessageWith("L1", KVXProductCategoryType::ALL, KVXValueOnOff::make(0));
  // A whole home has the fixed address 49152, which is 0xc000 and appears in the block below as c0
  // 00.
  frame = only(topic("loc/L1/49152/cmd"));
  EXPECT_EQ(blockData(frame, KVXBlockDataType::BLOCK_EID_PRTC_ELMS), (Bytes{0xc0, 0x00, 0x00, 0x02, 0xc0, 0x00}));
  // The same protocol and address as in the block, written as hex text: 0002 followed by c000.
  EXPECT_EQ(KVXScenarioTarget::cinfOfLocation(), "0002c000");

  const auto before = commandCount();
  // Neither call can form a topic: room-2 has no address, and L9 is not in the list of homes. The
  // count below therefore grows by the marker alone.
  service->sendControlGroupMessageWith("room-2", KVXProductCategoryType::LIGHT, KVXValueOnOff::make(1));
  service->sendControlLocationMessageWith("L9", KVXProductCategoryType::LIGHT, KVXValueOnOff::make(1));
  marker();
  EXPECT_EQ(commandCount(), before + 1);
}

TEST_F(DeviceServicesHubTest, SettingAndSimulatorKeyFrames) {
  auto light = *dataCache().deviceWithUuid(std::string("light-1"));
  service->sendDeviceSettingMessage(light, KVXValueOnOff::make(1));
  passLocalDeadline();
  auto frame = only(topic("dev/L1/3/cmd"));
  KVXIotMessage m(frame);
  EXPECT_EQ(m.cmdSection, KVXIotMessageSectionCmd::Setting);
  // The light's id 9 followed by element 0.
  EXPECT_EQ(blockData(frame, KVXBlockDataType::BLOCK_EID_ELM), (Bytes{0x00, 0x09, 0x00, 0x00}));

  // The box is never put in the cache and has no element id; the simulator call works from the
  // record it is given.
  auto box = device("tv-box", std::nullopt, "   ", "L1");
  service->sendRemoteSimulatorControlMessage(box,
                                             KVXValueSimulateRemoteDevice::make(KVXSimulatorRemoteCommandType::HOME));
  // The topic holds just the box's uuid, without home or element id. No local deadline has to pass
  // first, unlike for the setting above.
  auto key = only(topic("dev/tv-box/cmd"));
  KVXIotMessage k(key);
  EXPECT_EQ(k.cmdType, KVXIotMessageCmdType::SET_ACK);
  EXPECT_EQ(k.cmdSection, KVXIotMessageSectionCmd::Android);
  EXPECT_EQ(k.cmdData, (std::array<std::uint8_t, 2>{0x00, 0x03}));
  // The key travels in the two cmdData bytes, HOME as 00 03, so the frame has no blocks.
  EXPECT_TRUE(k.blockDatas && k.blockDatas->empty());
  // With a root set, the frame goes to the root's topic instead of the box's own.
  box.rootUuid = "box-hub";
  service->sendRemoteSimulatorControlMessage(box,
                                             KVXValueSimulateRemoteDevice::make(KVXSimulatorRemoteCommandType::ALLAPP));
  key = only(topic("dev/box-hub/cmd"));
  // A key above 255 shows the byte order: 0x011c is sent high byte first.
  EXPECT_EQ(KVXIotMessage(key).cmdData, (std::array<std::uint8_t, 2>{0x01, 0x1c}));
}

TEST_F(DeviceServicesHubTest, NothingGoesOutSignedOutOrToARefusedTopic) {
  signedIn = [] { return false; };
  service->sendControlDeviceMessageWith("light-1", KVXValueOnOff::make(1), {});
  service->sendControlLocationMessageWith("L1", KVXProductCategoryType::ALL, KVXValueOnOff::make(0));
  service->sendRemoteSimulatorControlMessage(device("tv-box", std::nullopt, std::nullopt, "L1"),
                                             KVXValueSimulateRemoteDevice::make(KVXSimulatorRemoteCommandType::HOME));
  // The deadline passes while still signed out, so a command that had been waiting on the local
  // network would also meet the signed-out state when it turns to the broker.
  passLocalDeadline();
  // Signed in again, so that the silence of the next two calls can come only from the topic.
  signedIn = [] { return true; };
  // "+" is a wildcard in MQTT and is not allowed in a topic that is published to. The rest of the
  // record is complete, with element id and category, so the home id is the one thing that can
  // stop the command.
  auto plus = device("plus", 5, std::nullopt, "L+1", kLightProduct);
  plus.productInfos = std::vector<std::int64_t>{1, 2, 0};
  dataCache().updateDevice(plus);
  service->sendControlDeviceMessageWith("plus", KVXValueOnOff::make(1), {});
  service->sendDeviceSettingMessage(plus, KVXValueOnOff::make(1));
  passLocalDeadline();
  marker();
  // Just the marker arrived.
  EXPECT_EQ(commandCount(), static_cast<std::size_t>(markers_));
  EXPECT_TRUE(log.contains("refused a topic"));
}

// Every exchange and announcement the device service makes with a hub from a
// cached record goes to a device topic of one of the user's homes with an
// element address. A hub without a home, with an empty one, or without an
// eid hears nothing: each call ends once with the refusal, and the
// announcements are dropped.
TEST_F(DeviceServicesHubTest, ARecordWithoutHomeOrEidReachesNoHub) {
  using dizodi::test::RecordedRequest;
  // One way in which a record falls short, with the error text expected from the calls that need
  // the hub.
  struct Shape {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::int64_t> eid;
    std::string refusal;
  };
  // A missing home and an empty one are refused with the same text.
  const std::string notUsers = "The hub's home is not one of the user's homes.";
  const std::vector<Shape> shapes = {
      {"no home", std::nullopt, 6, notUsers},
      {"empty home", "", 6, notUsers},
      {"no eid", "L1", std::nullopt, "The device has no element id."},
  };
  // The hub "odd-hub" and the light "odd-light" under it, both of the shape.
  using Done = std::function<void(std::optional<KVXError>)>;
  struct Site {
    const char* name;
    std::function<void(Done)> call;
    std::optional<std::string> withoutEid{};  // its own refusal of a hub without eid
  };
  // The service calls complete with different result types. The generic first parameter accepts
  // each of them and drops it, so the sites can share one signature that carries only the error.
  auto ends = [](Done done) { return [done](auto, std::optional<KVXError> e) { done(std::move(e)); }; };
  const std::vector<Site> sites = {
      {"firmware version",
       [&](Done done) { KVXDeviceServices::getDeviceFirmwareVersion(context(), "odd-hub", ends(done)); }},
      {"device settings", [&](Done done) { service->getDeviceSettings("odd-light", ends(done)); }},
      {"sensor log",
       [&](Done done) { service->getSensorLogOf("odd-light", std::chrono::system_clock::now(), 5, ends(done)); }},
      {"move to a group", [&](Done done) { service->setGroupForDeviceWith("odd-light", "g1", ends(done)); }},
  };
  // The new device itself has a home and an element id; what the announcement lacks must come from
  // its root, odd-hub.
  cloud.handle("POST", "/partner/device/add", [](const RecordedRequest&) {
    return Reply{200, R"([{"uuid":"odd-new","rootUuid":"odd-hub","eid":12,"locationId":"L1"}])"};
  });
  cloud.reply("POST", "/partner/device/delete", Reply{200, R"({"uuid":"odd-light"})"});
  // The group has to exist because a move checks it first; otherwise the call would end with the
  // group's error and never reach the hub's record.
  dataCache().setGroupList({std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, "L1", std::nullopt, 5,
                                                       std::nullopt, std::nullopt, "g1", std::vector<KVXDevice>{})});
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Filled anew for each shape, since the round before removed odd-light. The light shares the
    // hub's home and lacks an element id when the hub does. The sound hub with id 3 stays in the
    // list, so a frame sent to it by mistake would be counted.
    dataCache().setAllDevices({device(kHub, 3, std::nullopt, "L1", kHubProduct),
                               device("odd-hub", shape.eid, std::nullopt, shape.home, kHubProduct),
                               device("odd-light", shape.eid ? std::optional<std::int64_t>(7) : std::nullopt, "odd-hub",
                                      shape.home, kLightProduct)});
    for (const auto& site : sites) {
      int calls = 0;
      std::optional<KVXError> error;
      site.call([&](std::optional<KVXError> e) {
        error = std::move(e);
        ++calls;
      });
      ASSERT_TRUE(pumpUntil([&] { return calls > 0; })) << site.name;
      // The refusal has already come; moving the clock by 30 seconds gives a leftover timer the
      // chance to complete the call a second time, which the count would show.
      queue->advance(std::chrono::seconds(30));
      EXPECT_EQ(calls, 1) << site.name;
      const auto refusal = !shape.eid && site.withoutEid ? *site.withoutEid : shape.refusal;
      EXPECT_EQ(error ? error->description() : "(no error)", refusal) << site.name;
    }
    // The announcements of a device added under the hub and of one removed.
    Outcome<std::vector<KVXDevice>> added;
    service->addDevices({device("x", std::nullopt, "odd-hub", "L1")}, added.completion());
    ASSERT_TRUE(pumpUntil([&] { return added.calls == 1; }));
    Outcome<KVXDevice> removed;
    service->deleteDeviceWith("odd-light", removed.completion());
    ASSERT_TRUE(pumpUntil([&] { return removed.calls == 1; }));
    // Adding and removing still succeed in the cloud: a dropped announcement is not reported to
    // the caller as an error.
    EXPECT_FALSE(added.error || removed.error);
    marker();
    // Covers the whole test so far, not just this shape: each round adds one marker and nothing
    // else.
    EXPECT_EQ(commandCount(), static_cast<std::size_t>(markers_));
  }
}

}  // namespace
