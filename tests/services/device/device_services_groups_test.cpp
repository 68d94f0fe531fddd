// Moving a device to a group: lights and switches through their hub (the
// simulated hub over the real broker) and then the cloud (loopback cloud),
// other devices through the cloud alone; the cache follows.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/services/device/device_services.h"

#include "support/catalogue_fixture.h"
#include "support/cloud_paths.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::HubReply;
using dizodi::test::kDeviceUpdatePath;
using dizodi::test::kHubProduct;
using dizodi::test::kLightProduct;
using dizodi::test::MqttMessage;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using Kind = KVXIotMessageCmdType;
using namespace std::chrono_literals;

// Neither a light nor a switch, so a move of this device needs no hub step.
constexpr const char* kPlugProduct = "FXBMPLUG91343715";  // BM_Plug

// Builds a record in home L1 and group g-old with the timestamps, cid and remote command list
// filled in. The light test needs them set: it checks that the record stored after a move has lost
// them, which an empty starting record could not show.
KVXDevice device(std::string uuid, std::optional<std::string> root, std::optional<std::string> product) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.rootUuid = std::move(root);
  d.productID = std::move(product);
  d.locationID = "L1";
  d.groupID = "g-old";
  d.eid = 9;
  d.createdAt = "2020";
  d.updatedAt = "2021";
  d.cid = 12;
  d.learnedIrRemoteCommands = std::vector<KVXIrRemoteCmdZipData>{};
  return d;
}

// The element id is the group's address. The device list starts empty, so a device later seen
// through devices() got there by a move.
std::shared_ptr<KVXGroup> group(std::string uuid, std::int64_t elementID) {
  return std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, "L1", std::nullopt, elementID, std::nullopt,
                                    std::nullopt, std::move(uuid), std::vector<KVXDevice>{});
}

class DeviceGroupMoveTest : public dizodi::test::HubFixture {
 protected:
  // Seeds the cache before the broker connection is made. The HTTP client and the sender id source
  // are set through free functions and not through the fixture, which is why the destructor has to
  // reset them.
  DeviceGroupMoveTest() {
    dizodi::test::loadFixtureCatalogue();
    dizodi::setSenderIdSource([] { return std::optional<std::string>(kInstallation); });
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    restContext.installation = kInstallation;
    service = std::make_shared<KVXDeviceServices>(context());
    dataCache().setLocationList({std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt, "L1")});
    // Element id 3 replaces the helper's 9 and ends up in the hub's command topic, dev/L1/3/cmd.
    auto hubDevice = device("hub", std::nullopt, kHubProduct);
    hubDevice.eid = 3;
    auto laterCopy = hubDevice;  // a second copy of the hub: the first in list order is the root
    laterCopy.eid = 4;
    // One record for each path of a move: "light" has a cached hub, "plug" has no root, "odd" has
    // a hub but a product the catalogue does not know, and "stray" names a root that is not in the
    // list. With laterCopy last, picking the wrong hub copy would show as a frame on dev/L1/4/cmd.
    dataCache().setAllDevices({hubDevice, device("light", "hub", kLightProduct),
                               device("plug", std::nullopt, kPlugProduct), device("odd", "hub", "NOSUCHPRODUCT"),
                               device("stray", "gone", kLightProduct), laterCopy});
    dataCache().setGroupList({group("g-old", 1), group("g1", 5)});
    // The cloud echoes the request, so its answer carries just the fields the service sent. What
    // the cache holds beyond those after a move was kept or reset by the service itself.
    cloud.handle("POST", kDeviceUpdatePath, [](const dizodi::test::RecordedRequest& r) { return Reply{200, r.body}; });
    EXPECT_TRUE(connectMqtt());
  }
  // Queued work runs before the HTTP client is dropped and again after it, while the fixture's
  // members still exist. Resetting the client and the sender id source keeps this test's values
  // from reaching the next one.
  ~DeviceGroupMoveTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    queue->runReady();
    dizodi::setSenderIdSource({});
  }

  // Moves and waits; the completion notes the cached group of the device.
  Outcome<KVXDevice> move(const std::string& deviceId, const std::string& groupId) {
    Outcome<KVXDevice> out;
    service->setGroupForDeviceWith(deviceId, groupId, [&, deviceId](auto d, auto e) {
      // Read inside the completion and not after it, so a test can tell that the cache was updated
      // first. It is empty when the device is not cached, as for "nope".
      cachedGroupAtCompletion =
          dataCache().deviceWithUuid(deviceId) ? dataCache().deviceWithUuid(deviceId)->groupID : std::nullopt;
      out.completion()(std::move(d), std::move(e));
    });
    EXPECT_TRUE(pumpUntil([&] { return out.calls > 0; }));
    return out;
  }
  // Parsing and dumping again removes differences in whitespace but keeps the key order. Comparing
  // the whole text also proves that no further field was sent.
  std::string body() const { return nlohmann::ordered_json::parse(cloud.lastRequest().body).dump(); }

  dizodi::test::LoopbackCloud cloud;
  std::shared_ptr<KVXDeviceServices> service;
  // Overwritten by each move(); tests that call the service directly leave it untouched.
  std::optional<std::string> cachedGroupAtCompletion;
};

TEST_F(DeviceGroupMoveTest, TheGroupIsCheckedBeforeTheDevice) {
  // Both ids are unknown here, so the message shows which check comes first. The next two calls
  // pass the group check and fail at the device and then at its root.
  EXPECT_EQ(move("nope", "nope").message(), "Group Id not match");
  EXPECT_EQ(move("nope", "g1").message(), "The device with the ID you just provided could not be found.");
  const auto stray = move("stray", "g1");
  EXPECT_EQ(stray.message(), "Cannot find root device");
  EXPECT_EQ(stray.error->errorCode(), KVXErrorCode::bindGroupForDeviceFailed);
  settle();
  // Five seconds is the hub exchange's time limit, so a frame or a retry waiting on the clock
  // would have shown itself before the counts below are read.
  queue->advance(std::chrono::seconds(5));
  settle();
  EXPECT_TRUE(hub.commands().empty());
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0u);
}

TEST_F(DeviceGroupMoveTest, ALightIsMovedOnItsHubThenInTheCloud) {
  // The hub first acknowledges the command and then reports success; the move goes on to the cloud
  // after both.
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  const auto out = move("light", "g1");
  EXPECT_EQ(out.message(), "(no error)");
  ASSERT_EQ(hub.commands().size(), 1u);
  // The topic is built from the hub's home and element id, not from the light's own id 9.
  EXPECT_EQ(hub.commands()[0].topic, topic("dev/L1/3/cmd"));
  const KVXIotMessage frame(hub.commands()[0].payload);
  EXPECT_EQ(frame.cmdSectionExtra,
            dizodi::detail::SectionCmdExtra(KVXIotMessageDeviceSectionCmdExtra::DEVICE_BIND_GRP));
  ASSERT_EQ(cloud.requestCount(), 1u);
  EXPECT_EQ(body(), R"({"uuid":"light","groupId":"g1"})");
  // The cache holds the moved record before the completion runs.
  EXPECT_EQ(cachedGroupAtCompletion, "g1");
  const auto cached = dataCache().deviceWithUuid("light");
  EXPECT_EQ(cached->rootUuid, "hub");
  // The echo named only uuid and groupId. The root survives in the stored record, while the
  // timestamps and the command list are cleared and cid falls from 12 to 0.
  EXPECT_FALSE(cached->createdAt);
  EXPECT_FALSE(cached->updatedAt);
  EXPECT_FALSE(cached->learnedIrRemoteCommands);
  EXPECT_EQ(cached->cid, 0);
  EXPECT_EQ(dataCache().groupWithUuid("g1")->devices().size(), 1u);
}

TEST_F(DeviceGroupMoveTest, ARenameStoredDuringTheHubExchangeIsNeitherSentBackNorUndone) {
  hubAnswers({Kind::CONFIRM_SET_ACK_RECEIVED, Kind::NOTIFY_SUCESSS});
  Outcome<KVXDevice> out;
  // Called directly because move() would wait for the end. Nothing is pumped until the rename is
  // stored, so it lands between the start of the move and the handling of the hub's answer.
  service->setGroupForDeviceWith("light", "g1", out.completion());
  auto renamed = *dataCache().deviceWithUuid("light");
  renamed.label = "Porch";
  dataCache().updateDevice(renamed);
  ASSERT_TRUE(pumpUntil([&] { return out.calls > 0; }));
  EXPECT_EQ(out.message(), "(no error)");
  // The label is in the body because the update is built from the record cached after the hub's
  // answer. A copy taken when the move began would have no label.
  EXPECT_EQ(body(), R"({"uuid":"light","label":"Porch","groupId":"g1"})");
  const auto cached = dataCache().deviceWithUuid("light");
  EXPECT_EQ(cached->label, "Porch");
  EXPECT_EQ(cached->groupID, "g1");
}

TEST_F(DeviceGroupMoveTest, OtherDevicesGoByTheCloudAlone) {
  // "plug" has no hub at all; "odd" has one, but its unknown product keeps the move from going
  // there.
  for (const std::string id : {"plug", "odd"}) {
    const auto out = move(id, "g1");
    EXPECT_EQ(out.message(), "(no error)") << id;
    EXPECT_EQ(body(), R"({"uuid":")" + id + R"(","groupId":"g1"})");
    EXPECT_EQ(cachedGroupAtCompletion, "g1") << id;
  }
  // A device without root is its own root from now on.
  EXPECT_EQ(dataCache().deviceWithUuid("plug")->rootUuid, "plug");
  settle();
  EXPECT_TRUE(hub.commands().empty());
}

TEST_F(DeviceGroupMoveTest, ARefusalOrSilenceLeavesCloudAndCache) {
  hubAnswers({Kind::NOTIFY_ERROR});
  EXPECT_EQ(move("light", "g1").message(), "something wrong. please try again later");
  hubAnswers({});
  Outcome<KVXDevice> silent;
  service->setGroupForDeviceWith("light", "g1", silent.completion());
  // The count is 2 because the refused move already published one command. The frame must be out
  // before the clock is moved by hand, so that the time limit below is measured on a running
  // exchange.
  ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() == 2; }));
  // Checks both sides of the limit: still waiting at 4999 ms, ended at 5000 ms.
  queue->advance(4999ms);
  EXPECT_EQ(silent.calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(silent.message(), "Timeout for request status");
  cloudSettled(cloud);
  EXPECT_EQ(cloud.requestCount(), 0u);
  EXPECT_EQ(dataCache().deviceWithUuid("light")->groupID, "g-old");
}

TEST_F(DeviceGroupMoveTest, ACloudFailureAfterTheHubAcceptedKeepsTheCacheAndIsLogged) {
  // Success without a preceding acknowledgement is enough to let the move reach the cloud step.
  hubAnswers({Kind::NOTIFY_SUCESSS});
  cloud.reply("POST", kDeviceUpdatePath, Reply{500, "{}"});
  const auto out = move("light", "g1");
  EXPECT_TRUE(out.error);
  EXPECT_EQ(dataCache().deviceWithUuid("light")->groupID, "g-old");
  // Hub and cloud now disagree about the light's group. The caller gets the error, and the log
  // line records that the hub's half was done.
  EXPECT_TRUE(log.contains("the hub moved device light to group g1 but the cloud update failed"));
}

// The user signs out (and another signs in at once, or nobody) after the
// move's hub step went out and before the hub answers: the cloud gets no
// update under any token, the caller hears once that nobody is signed in,
// and the cache stores nothing.
TEST_F(DeviceGroupMoveTest, NoCloudUpdateFollowsAHubAnswerAfterTheSessionEnded) {
  // The hub stays silent by itself; the helper below takes the command and brings the answer in
  // after the sign-out.
  hubAnswers({});
  // Signing out empties the cache, so the seeded records are kept here and put back at the start
  // of each round.
  const auto devices = dataCache().allDevices();
  const auto groups = dataCache().groupList();
  for (const std::optional<std::string>& nextUser : {std::optional<std::string>(), std::optional<std::string>("B")}) {
    SCOPED_TRACE(nextUser ? "another user signed in" : "nobody signed in");
    restContext.token = "A";
    dataCache().setAllDevices({devices.begin(), devices.end()});
    dataCache().setGroupList({groups.begin(), groups.end()});
    cloud.clearRequests();
    // The hub's command list grows over both rounds, so the command of this round is the one after
    // the count taken here.
    const std::size_t before = hub.commands().size();
    Outcome<KVXDevice> out;
    service->setGroupForDeviceWith("light", "g1", out.completion());
    const auto command = commands(before + 1).back();
    signOutBeforeHubAnswer(
        command, nextUser, [&] { return out.calls > 0; }, cloud);
    // Exactly one completion: the end of the session and the late answer must not both report.
    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), KVXError::Kind::unAuthenticated);
    EXPECT_EQ(cloud.requestCount(), 0u);
    EXPECT_TRUE(dataCache().allDevices().empty());
  }
}

}  // namespace
