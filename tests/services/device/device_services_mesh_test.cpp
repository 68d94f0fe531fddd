// The device service's Bluetooth Mesh operations end to end: the real broker
// with the simulated hub answering the status request, the loopback cloud
// registering the record, the simulated mesh stack and nodes on the
// simulated adapter, all in virtual time.
#include <algorithm>
#include <gtest/gtest.h>

#include "dizodi/core/bytes.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/records/home/group.h"
#include "dizodi/mesh/secure_key.h"
#include "dizodi/services/mesh/mesh_network_helper.h"

#include "support/device_waits_fixture.h"
#include "support/held_answer.h"
#include "support/mesh_light_add.h"
#include "support/simulated_mesh.h"

namespace {

using dizodi::test::mesh_light::concat;
using dizodi::test::mesh_light::key;
using dizodi::test::mesh_light::kFakeKey;

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::device;
using dizodi::test::Frame;
using dizodi::test::MqttMessage;
using dizodi::test::Received;
using dizodi::test::Reply;
using dizodi::test::SimulatedMeshNode;
using namespace std::chrono_literals;
namespace pmesh = dizodi::platform::mesh;

constexpr std::uint8_t kBlockEid = 0x40;
constexpr const char* kSwitchProduct = "FXBMSWIT00514505";  // BM_Switch
constexpr const char* kRegisteredLight = R"([{"uuid":"0a0b0c0d0e","productId":"FXBMLIGH07827652"}])";

dizodi::mesh::CompositionData composition(std::vector<dizodi::mesh::ModelId> models) {
  dizodi::mesh::CompositionData c;
  c.companyIdentifier = 0x0211;
  c.elements = {{0x0000, std::move(models)}};
  return c;
}
const dizodi::mesh::CompositionData kLightComposition = composition({{0x1000, {}}, {0x1303, {}}, {0x0001, 0x0211}});

// The app's delegate: what it heard, in order.
struct AppDelegate : KVXMeshDelegate {
  std::vector<std::string> events;
  std::vector<std::int64_t> progress;
  bool answer = true;
  std::function<void(std::optional<std::string>, std::optional<std::string>)> pending;

  void didProvisioningSuccess(
      std::function<void(std::optional<std::string>, std::optional<std::string>)> handler) override {
    events.push_back("device info");
    if (answer) {
      handler("Lamp", "G1");
      handler("Other", std::nullopt);  // a second answer changes nothing
    } else {
      pending = handler;
    }
  }
  void didUpdateProgessing(std::int64_t percent) override { progress.push_back(percent); }
  void didFinishAddMeshDevice(std::optional<KVXDevice> d, std::optional<KVXError> e) override {
    events.push_back(e ? "finish " + e->description() + " " + std::to_string(static_cast<int>(e->errorCode()))
                       : "finish " + d->uuid.value_or("-"));
  }
};

class MeshServiceTest : public dizodi::test::DeviceWaitsTest {
 protected:
  MeshServiceTest() {
    setMeshSecureKeyDeriver([](std::uint16_t) { return kFakeKey; });
    setLightCatalogue();
    dataCache().setGroupList(
        {std::make_shared<KVXGroup>(std::nullopt, std::int64_t{0}, std::nullopt, "L1", std::nullopt, 0xC15C,
                                    std::nullopt, std::nullopt, "G1", std::vector<KVXDevice>{})});
    meshHub = cached(kHub);
    BleMesh keys;
    for (std::uint8_t n : {0xEE}) keys.networkKeys = std::vector<std::string>{bytesToHexString(key(n))};
    keys.appKeys = std::vector<std::string>{};
    for (std::uint8_t n = 0xA0; n <= 0xA4; ++n) keys.appKeys->push_back(bytesToHexString(key(n)));
    keys.uuid = "hub-mesh";
    KVXDeviceExtraInfo extra;
    extra.bleMesh = keys;
    meshHub.extraInfo = extra;
    meshHub.srcAddr = 0x0102;
    cloud.reply("POST", "/partner/device/add", Reply{200, kRegisteredLight});
    service->setMeshDelegate(app);
  }
  ~MeshServiceTest() override {
    // An add still under way ends with the service, while `out` can hear it.
    service.reset();
    setMeshSecureKeyDeriver(nullptr);
  }

  void setLightCatalogue() {
    KVXProductModel model;
    model.productID = kLightProduct;
    model.addressType = 1;
    dataCache().setProductList({model});
  }

  // The hub answers each status request with this next address (none: silence).
  void hubNextAddress(std::optional<std::string> cmdData, int copies = 1) {
    hubReplies([this, cmdData, copies](const MqttMessage& c) {
      std::vector<Bytes> out;
      if (!cmdData) return out;
      for (int i = 0; i < copies; ++i) {
        out.push_back(fromDevice(
            Frame{.head = "0E C2 C0", .cmdData = *cmdData, .tId = tIdOf(c), .blocks = {block(kBlockEid, "00 03")}}));
      }
      return out;
    });
  }

  KVXMeshScannedDevice scannedNode(const dizodi::mesh::CompositionData& c, KVXProductType type,
                                   std::uint8_t uuid = 0x42) {
    node = SimulatedMeshNode::make(*bt.get(), "node", {uuid}, c);
    KVXMeshScannedDevice s;
    s.id = kLightProduct;
    s.device = pmesh::UnprovisionedDevice::fromAdvertisement(node->unprovisionedAdvertisement());
    s.peripheral = node->peripheral();
    s.productType = type;
    return s;
  }

  // Starts an add, recording the closure's progress and the completion.
  void add(const KVXMeshScannedDevice& s) {
    service->addMeshDevice(
        s, meshHub, [this](std::int64_t p) { closure.push_back(p); },
        [this](std::optional<KVXDevice> d, std::optional<KVXError> e) {
          app->events.push_back("completion");
          out.handler()(std::move(d), std::move(e));
        });
  }

  dizodi::test::SimulatedAdapter::Scoped bt;
  dizodi::test::SimulatedMeshStack::Scoped stack;
  KVXDevice meshHub;
  std::shared_ptr<SimulatedMeshNode> node;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
  std::vector<std::int64_t> closure;
  Received<KVXDevice> out;
};

TEST_F(MeshServiceTest, AddsALightThroughTheHubAndTheCloud) {
  hubNextAddress("00 05");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  EXPECT_EQ(command(1).topic, topic("loc/L1/49152/cmd"));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  EXPECT_EQ(node->address, 5);
  // The proxy opens 3.0 s after provisioning, not before.
  advance(2999ms);
  queue->runReady();
  EXPECT_TRUE(node->pdus.empty());
  advance(1ms);
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_FALSE(out.errors[0]) << out.lastError();
  EXPECT_EQ(out.values[0]->uuid, "0a0b0c0d0e");

  EXPECT_EQ(node->accessLog(), dizodi::test::mesh_light::addLog());
  EXPECT_EQ(node->pdus[0].ttl, 6);

  // The record the cloud was asked to register.
  const auto requests = cloud.requestsTo("/partner/device/add");
  ASSERT_EQ(requests.size(), 1U);
  const auto body = requests[0].json();
  EXPECT_EQ(body[0]["label"], "Lamp");
  EXPECT_EQ(body[0]["groupId"], "G1");
  EXPECT_EQ(body[0]["rootUuid"], kHub);
  EXPECT_EQ(body[0]["productId"], kLightProduct);
  EXPECT_EQ(body[0]["nwkAddr"], "0005");

  // One sync frame on the hub's command topic: SET_ACK Device
  // DEVICE_SYNC_DEV_JOINED 00 00, then the registered uuid.
  command(2);
  deliver(fromDevice(Frame{.head = "0D 00 00"}));
  std::vector<MqttMessage> syncs;
  for (const auto& c : hub.commands()) {
    if (c.topic == topic(std::string("dev/") + kHub + "/cmd")) syncs.push_back(c);
  }
  ASSERT_EQ(syncs.size(), 1U);
  const auto& sync = syncs[0].payload;
  EXPECT_EQ(Bytes(sync.begin(), sync.begin() + 5), (Bytes{0x0A, 0x04, 0x05, 0x00, 0x00}));
  EXPECT_EQ(Bytes(sync.end() - 7, sync.end()), (Bytes{0x01, 0x05, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}));

  // Progress: the engine's steps to the closure and the delegate, 90 and 96
  // to the closure only; the delegate hears the end before the completion.
  const std::vector<std::int64_t> steps{2,  8,  13, 23, 28, 33, 38, 48, 48, 49, 53,
                                        54, 62, 63, 75, 76, 77, 78, 79, 80, 81, 82};
  auto withHelper = steps;
  withHelper.insert(withHelper.end(), {90, 96});
  EXPECT_EQ(closure, withHelper);
  EXPECT_EQ(app->progress, std::vector<std::int64_t>(steps.begin() + 1, steps.end()));
  EXPECT_EQ(app->events, (std::vector<std::string>{"device info", "finish 0a0b0c0d0e", "completion"}));
  // The engine is closed before the cloud is asked.
  EXPECT_FALSE(service->meshHelper()->mesh);
  // No key in the log.
  for (const auto& k : {key(0xA0), key(0xA2), key(0xEE)}) EXPECT_FALSE(log.contains(bytesToHexString(k)));
  EXPECT_FALSE(log.contains(bytesToHexString(Bytes(kFakeKey.begin(), kFakeKey.end()))));
}

TEST_F(MeshServiceTest, AddsASwitch) {
  KVXProductModel model;
  model.productID = kSwitchProduct;
  model.addressType = 1;
  dataCache().setProductList({model});
  cloud.reply("POST", "/partner/device/add", Reply{200, R"([{"uuid":"0a0b","productId":"FXBMSWIT00514505"}])"});
  hubNextAddress("00 09");
  auto s = scannedNode(composition({{0x1000, {}}, {0x0001, 0x0211}}), KVXProductType::BM_Switch);
  s.id = kSwitchProduct;
  add(s);
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  advance(3s);
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_FALSE(out.errors[0]) << out.lastError();
  EXPECT_EQ(node->address, 9);

  EXPECT_EQ(node->accessLog(), dizodi::test::mesh_light::switchAddLog());
  EXPECT_EQ(node->pdus.back().appKeyIndex, 3);
  EXPECT_EQ(app->events, (std::vector<std::string>{"device info", "finish 0a0b", "completion"}));
  EXPECT_EQ(closure.back(), 96);
}

TEST_F(MeshServiceTest, SyncFramesOfTheCloudsAnswer) {
  // Two records, the second without uuid: one frame, two blocks in order.
  auto helper = service->meshHelper();
  std::vector<std::int64_t> progress;
  helper->didUpdateProgessing = [&](std::int64_t p) { progress.push_back(p); };
  KVXDevice first, second;
  first.uuid = "0a0b";
  Received<KVXDevice> done;
  helper->publishDeviceJoinedSync(meshHub, {first, second}, done.handler());
  auto sync = command(1);
  EXPECT_EQ(sync.topic, topic(std::string("dev/") + kHub + "/cmd"));
  EXPECT_EQ(Bytes(sync.payload.end() - 6, sync.payload.end()), (Bytes{0x01, 0x02, 0x0a, 0x0b, 0x01, 0x00}));
  ASSERT_EQ(done.calls(), 1U);
  EXPECT_EQ(done.values[0]->uuid, "0a0b");
  EXPECT_EQ(progress, (std::vector<std::int64_t>{96}));

  // A uuid of 128 bytes does not fit its block: nothing is published, 96
  // and the completion follow all the same.
  first.uuid = std::string(256, 'a');
  helper->publishDeviceJoinedSync(meshHub, {first}, done.handler());
  deliver(fromDevice(Frame{.head = "0D 00 00"}));
  EXPECT_EQ(hub.commands().size(), 1U);
  ASSERT_EQ(done.calls(), 2U);
  EXPECT_FALSE(done.errors[1]);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{96, 96}));
}

TEST_F(MeshServiceTest, LocatesADevice) {
  auto s = scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb);
  int started = 0, finished = 0;
  service->locateMeshDevice(
      s, meshHub, [&] { ++started; }, [&] { ++finished; });
  queue->runReady();
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(node->address);  // identified only
  // The same device again keeps the engine and its closures.
  auto engine = service->meshHelper()->mesh;
  service->locateMeshDevice(s, meshHub, nullptr, nullptr);
  queue->runReady();
  EXPECT_EQ(service->meshHelper()->mesh, engine);
  service->stopLocateDevice();
  queue->runReady();
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(started, 2);

  // Another device with a hub without keys: no engine can run;
  // didFinishLocating once.
  finished = 0;
  KVXDevice bare = cached(kHub);
  auto other = scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x43);
  service->locateMeshDevice(
      other, bare, [&] { ++started; }, [&] { ++finished; });
  queue->runReady();
  advance(60s);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(started, 2);
}

// A light being located whose engine goes (an add takes the helper, the
// app locates another light, or the app releases the service on the queue)
// ends its locate once: the app's locating screen closes, and nothing of
// that locate is heard again.
TEST_F(MeshServiceTest, ALocateUnderWayEndsOnceWhenItsEngineGoes) {
  const std::vector<std::pair<const char*, std::function<void()>>> takers = {
      {"an add", [&] { add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x44)); }},
      {"another locate",
       [&] {
         service->locateMeshDevice(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x45), meshHub,
                                   nullptr, nullptr);
       }},
      {"the service released", [&] { service.reset(); }},  // last: the service is gone from here on
  };
  hubNextAddress("00 05");
  for (const auto& [name, take] : takers) {
    SCOPED_TRACE(name);
    int started = 0, finished = 0;
    service->locateMeshDevice(
        scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb), meshHub, [&] { ++started; },
        [&] { ++finished; });
    queue->runReady();
    ASSERT_EQ(started, 1);
    EXPECT_EQ(finished, 0);
    take();
    ASSERT_TRUE(pumpUntil([&] { return finished > 0; }));
    advance(60s);
    if (service) service->stopLocateDevice();
    queue->runReady();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(started, 1);
  }
}

// An add whose light is being set up ends once, with an error, when the app
// locates another light: the locate takes the helper's only engine.
TEST_F(MeshServiceTest, AnAddUnderWayEndsOnceWhenTheAppLocatesAnotherLight) {
  hubNextAddress("00 05");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  EXPECT_EQ(out.calls(), 0U);
  service->locateMeshDevice(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x46), meshHub, nullptr,
                            nullptr);
  ASSERT_TRUE(pumpUntil([&] { return out.calls() > 0; }));
  advance(60s);
  queue->runReady();
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), "The add was cancelled");
  EXPECT_EQ(app->events, (std::vector<std::string>{"finish The add was cancelled 0", "completion"}));
  cloudSettled();
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
}

// An add whose user signs out while the light is being set up registers
// nothing (the registration would go under the next user's token): it ends
// once, as every request of a user who left does, and caches nothing.
TEST_F(MeshServiceTest, AnAddWhoseUserSignedOutMeanwhileRegistersNothing) {
  hubNextAddress("00 05");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  signOut("T2");
  const auto reached = node->pdus.size();
  setLightCatalogue();  // the next user's catalogue
  advance(3s);
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_EQ(node->pdus.size(), reached);  // its Bluetooth steps stopped there
  EXPECT_FALSE(service->meshHelper()->mesh);
  cloudSettled();
  advance(60s);
  queue->runReady();
  ASSERT_EQ(out.calls(), 1U);
  ASSERT_TRUE(out.errors[0]);
  EXPECT_EQ(out.errors[0]->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
  EXPECT_FALSE(dataCache().deviceWithUuid("0a0b0c0d0e"));
}

// The registration carries the session the add began in of its own: an add
// driven on the helper alone (no service watching the session) whose user
// signed out and another signed in while the light was provisioned registers
// nothing under the next user's token.
TEST_F(MeshServiceTest, TheRegistrationOfAnAddWhoseSessionEndedGoesNowhere) {
  // The engine's node goes to the helper, as the service's reports hand it.
  struct ToTheHelper : KVXMeshEngineDelegate {
    explicit ToTheHelper(std::shared_ptr<KVXMeshNetworkHelper> h) : helper(std::move(h)) {}
    void didFinishConfigNode(const std::optional<pmesh::Node>& node, const std::optional<KVXError>& error) override {
      if (node && !error) helper->didProvisionNode(node);
    }
    void didUpdateProgessing(std::int64_t) override {}
    void didProvisioningSuccess(std::function<void(std::optional<std::int64_t>)> group) override { group({}); }
    std::shared_ptr<KVXMeshNetworkHelper> helper;
  };
  const auto reports = std::make_shared<ToTheHelper>(service->meshHelper());
  auto hub = meshHub;
  hub.meshStatus = std::make_shared<KVXNetworkStatusMessage>();
  hub.meshStatus->nextAddress = 5;
  hub.meshStatus->isAvailable = true;
  Received<KVXDevice> done;
  service->meshHelper()->addDevice(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb), hub, reports, nullptr,
                                   done.handler(), restRouter.sessionMark());
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  signOut("T2");
  setLightCatalogue();  // the next user's catalogue
  advance(3s);
  ASSERT_TRUE(pumpUntil([&] { return done.calls() == 1; }));
  cloudSettled();
  ASSERT_TRUE(done.errors[0]);
  EXPECT_EQ(done.errors[0]->kind(), KVXError::Kind::unAuthenticated);
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
}

// A sign-out ends the add's Bluetooth steps too: signed out while the add
// waits for its hub, or as the light is invited (its link open, the hub's
// address taken), the light is never given the network key of the user who
// left, and the add ends once, with "You are not logged in".
TEST_F(MeshServiceTest, ASignOutBeforeTheLightIsProvisionedEndsTheAddOnceAndProvisionsNothing) {
  struct Moment {
    const char* name;
    std::optional<std::string> hubAnswer;
    bool atInvite;  // else once the hub has the status request
  };
  const Moment moments[] = {{"while the add waits for the hub", std::nullopt, false},
                            {"as the light is invited", "00 05", true}};
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    Received<KVXDevice> heard;
    std::swap(out, heard);
    app->events.clear();
    // The home of the user now signed in (the one a sign-out before left).
    dataCache().setLocationList({dizodi::test::home("L1")});
    dataCache().setAllDevices({device(kHub, 3, std::nullopt, "L1", kHubProduct)});
    setLightCatalogue();
    hubNextAddress(m.hubAnswer);
    const auto sent = hub.commands().size();
    auto light = scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb);
    bool signedOut = false;
    if (m.atInvite) {
      // The sign-out is the library's next task after the invite's write.
      node->peripheral()->onWriteNow = [&](const auto&) {
        if (!std::exchange(signedOut, true)) queue->post([&] { signOut("T2"); });
      };
    }
    add(light);
    if (!m.atInvite) {
      ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() > sent; }));
      signOut("T2");
      signedOut = true;
    }
    ASSERT_TRUE(pumpUntil([&] { return signedOut && out.calls() > 0; }));
    advance(60s);
    queue->runReady();
    ASSERT_EQ(out.calls(), 1U);
    ASSERT_TRUE(out.errors[0]);
    EXPECT_EQ(out.errors[0]->description(), KVXError::unAuthenticated().description());
    EXPECT_EQ(app->events, (std::vector<std::string>{"finish You are not logged in 0", "completion"}));
    EXPECT_FALSE(node->address);
    EXPECT_TRUE(node->pdus.empty());
    EXPECT_EQ(node->peripheral()->connectCount(), m.atInvite ? 1 : 0);
    EXPECT_FALSE(service->meshHelper()->mesh);
  }
  cloudSettled();
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
}

// What an add ended by a sign-out while it waited for its hub leaves: no
// engine, and nothing past the hub wait's own limit (the wait for the hub's
// answers runs to it, as every status request does); and its hub's late
// answer, heard when the next user's home holds the same hub, starts
// nothing: no Bluetooth step, no registration, no second end, nothing more
// asked of the hub, before or at that limit.
TEST_F(MeshServiceTest, AnEndedAddsLateHubAnswerStartsNothingForTheNextUser) {
  hubNextAddress(std::nullopt);
  queue->runReady();
  const auto timersBefore = queue->pendingTimers();
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  const auto asked = command(1);
  signOut("T2");
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_FALSE(service->meshHelper()->mesh);
  // The next user's home holds the same hub.
  dataCache().setLocationList({dizodi::test::home("L1")});
  dataCache().setAllDevices({device(kHub, 3, std::nullopt, "L1", kHubProduct)});
  setLightCatalogue();
  deliver(fromDevice(
      Frame{.head = "0E C2 C0", .cmdData = "00 05", .tId = tIdOf(asked), .blocks = {block(kBlockEid, "00 03")}}));
  queue->runReady();
  EXPECT_EQ(node->peripheral()->connectCount(), 0);
  EXPECT_FALSE(node->address);
  EXPECT_FALSE(service->meshHelper()->mesh);
  advance(5s);  // the hub wait's limit
  EXPECT_EQ(queue->pendingTimers(), timersBefore) << "a timer of the add outlived its hub wait";
  settle();
  cloudSettled();
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.errors[0]->description(), KVXError::unAuthenticated().description());
  EXPECT_EQ(app->events, (std::vector<std::string>{"finish You are not logged in 0", "completion"}));
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
  EXPECT_EQ(hub.commands().size(), 1U);
  EXPECT_EQ(node->peripheral()->connectCount(), 0);
  EXPECT_FALSE(service->meshHelper()->mesh);
}

TEST_F(MeshServiceTest, WithoutTheHubsAnswerTheAddEndsAtFiveSeconds) {
  // Silence: nothing at 4.999 s, the time-out at 5 s, once.
  hubNextAddress(std::nullopt);
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  command(1);
  advance(4999ms);
  EXPECT_EQ(out.calls(), 0U);
  advance(1ms);
  queue->runReady();
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), "Timeout for request status");
  EXPECT_EQ(app->events, (std::vector<std::string>{"finish Timeout for request status 0", "completion"}));
  advance(60s);
  EXPECT_EQ(out.calls(), 1U);
  EXPECT_TRUE(node->pdus.empty());
}

TEST_F(MeshServiceTest, AProductWithoutApplicationKeysIsRefusedAtOnce) {
  KVXMeshScannedDevice unknown;  // no catalogue case
  unknown.id = "UNKNOWN";
  add(unknown);
  queue->runReady();
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), "Product Id unsupported");
  EXPECT_EQ(out.errors[0]->errorCode(), KVXErrorCode::bleDeviceUnSupportForAdd);
  EXPECT_EQ(app->events.size(), 2U);
  settle();
  advance(5s);
  settle();
  EXPECT_TRUE(hub.commands().empty());
  EXPECT_EQ(out.calls(), 1U);
}

TEST_F(MeshServiceTest, OnlyTheFirstMatchingAnswerStartsTheAdd) {
  // Two answers of the hub: one engine, one provisioning.
  hubNextAddress("00 07", 2);
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  deliver(fromDevice(Frame{.head = "0D 00 00"}));
  EXPECT_EQ(node->address, 7);
  EXPECT_EQ(stack->managers().size(), 1U);
}

TEST_F(MeshServiceTest, EngineErrorsReachTheDelegateAndTheCompletion) {
  // The stack refuses the hub's address.
  hubNextAddress("00 05");
  meshHub.meshStatus = std::make_shared<KVXNetworkStatusMessage>();
  stack->invalidAddresses = {5};
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_EQ(out.lastError(), "Invalid unicast address 5");
  EXPECT_EQ(out.errors[0]->errorCode(), KVXErrorCode::unknow);
  EXPECT_EQ(app->events, (std::vector<std::string>{"finish Invalid unicast address 5 0", "completion"}));
  // The shared status object took the hub's answer.
  EXPECT_EQ(meshHub.meshStatus->nextAddress, 5);
  EXPECT_TRUE(meshHub.meshStatus->isAvailable);
}

TEST_F(MeshServiceTest, CancelWhilePausedResetsTheNodeThenDropsTheEngine) {
  app->answer = false;
  hubNextAddress("00 05");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  advance(3s);
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(app->pending); }));
  const auto sent = node->pdus.size();
  service->stopMeshAddProcess();
  service->stopMeshAddProcess();  // already paused: the saved status stays
  queue->runReady();
  app->pending("Lamp", "G1");
  queue->runReady();
  EXPECT_EQ(node->pdus.size(), sent);  // paused: nothing goes out
  service->cancelMeshAddProcess();
  queue->runReady();
  ASSERT_FALSE(node->pdus.empty());
  EXPECT_EQ(node->accessLog().back(), (Bytes{0x80, 0x49}));
  EXPECT_TRUE(node->wasReset);
  EXPECT_FALSE(service->meshHelper()->mesh);
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.lastError(), "The add was cancelled");
  EXPECT_EQ(app->events, (std::vector<std::string>{"device info", "finish The add was cancelled 0", "completion"}));
}

TEST_F(MeshServiceTest, ASecondAddEndsTheOneUnderWayOnce) {
  // The app starts another add while the first one's node is being set up:
  // the first ends once, with an error, and the second runs to its end.
  hubNextAddress("00 05");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x42));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  EXPECT_EQ(out.calls(), 0U);
  hubNextAddress("00 06");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x43));
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_EQ(out.lastError(), "The add was cancelled");
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  EXPECT_EQ(node->address, 6);
  advance(3s);
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 2; }));
  EXPECT_FALSE(out.errors[1]) << out.lastError();
  EXPECT_EQ(app->events, (std::vector<std::string>{"finish The add was cancelled 0", "completion", "device info",
                                                   "finish 0a0b0c0d0e", "completion"}));
  advance(60s);
  EXPECT_EQ(out.calls(), 2U);
}

// An add whose device the cloud is registering is no longer the one under
// way once the app starts another; when the service goes meanwhile, both end
// once, with the gone service's error, and the registration's answer later
// adds nothing.
TEST_F(MeshServiceTest, AnAddRegisteringWhenItsServiceGoesEndsOnce) {
  dizodi::test::HeldAnswer held;
  cloud.handle("POST", "/partner/device/add", held.handler(kRegisteredLight));
  hubNextAddress("00 05");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x42));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  advance(3s);
  ASSERT_TRUE(pumpUntil([&] { return held.asked(); }));
  hubNextAddress("00 06");
  add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x43));
  ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
  service.reset();
  ASSERT_EQ(out.calls(), 2U);
  for (const auto& e : out.errors) EXPECT_EQ(e->message(), "The library instance of this service is gone");
  held.release();
  advance(60s);
  EXPECT_EQ(out.calls(), 2U);
}

// Progress belongs to the add under way: an add ended while the cloud
// registers its device, or one whose place another add took meanwhile,
// reports nothing when the registration answers; the device-joined sync of
// the registered record still goes to the hub, after which any progress
// would have come.
TEST_F(MeshServiceTest, ARegistrationAnsweringAfterItsAddEndedOrWasReplacedReportsNoProgress) {
  for (bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "ended by endAdd" : "another add under way");
    dizodi::test::HeldAnswer held;
    cloud.handle("POST", "/partner/device/add", held.handler(kRegisteredLight));
    hubNextAddress("00 05");
    out = {};
    closure.clear();
    add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, ended ? 0x42 : 0x44));
    ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
    advance(3s);
    ASSERT_TRUE(pumpUntil([&] { return held.asked(); }));
    const auto heard = closure;
    std::vector<std::int64_t> second;
    if (ended) {
      service->meshHelper()->endAdd(KVXError::custom("The add was ended", KVXErrorCode::unknow));
      ASSERT_EQ(out.calls(), 1U);
    } else {
      hubNextAddress("00 06");
      service->addMeshDevice(
          scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, 0x45), meshHub,
          [&](std::int64_t p) { second.push_back(p); }, [](std::optional<KVXDevice>, std::optional<KVXError>) {});
      ASSERT_TRUE(pumpUntil([&] { return !second.empty(); }));  // its engine is at work
    }
    const auto syncTopic = topic(std::string("dev/") + kHub + "/cmd");
    auto syncs = [&] {
      const auto all = hub.commands();
      return std::count_if(all.begin(), all.end(), [&](const MqttMessage& c) { return c.topic == syncTopic; });
    };
    const auto before = syncs();
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return syncs() == before + 1; }));
    queue->runReady();
    auto expected = heard;
    if (!ended) expected.insert(expected.end(), {90, 96});
    EXPECT_EQ(closure, expected);
    for (std::int64_t late : {90, 96}) EXPECT_EQ(std::count(second.begin(), second.end(), late), 0) << late;
    EXPECT_EQ(out.calls(), 1U);
    service->meshHelper()->endAdd(KVXError::custom("The add was ended", KVXErrorCode::unknow));
  }
}

TEST_F(MeshServiceTest, ProvisioningLinkDrops) {
  // Each drop is reopened at once, three times: a third drop still
  // provisions on the fourth connection; a fourth drop ends the add once,
  // at that drop, with no fifth connection.
  using Clock = dizodi::platform::Scheduler::Clock;
  for (int drops : {2, 3, 4}) {
    SCOPED_TRACE(std::to_string(drops) + " drops");
    out = {};
    app->events.clear();
    hubNextAddress("00 05");
    auto s = scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb, static_cast<std::uint8_t>(0x50 + drops));
    node->dropProvisioningLinks = drops;
    std::optional<Clock::time_point> ended;
    const auto started = queue->now();
    add(s);
    // The add of the round before, still under way, ends as this one starts.
    auto failures = [&] {
      return std::count_if(out.errors.begin(), out.errors.end(),
                           [](const auto& e) { return e && e->message() != "The add was cancelled"; });
    };
    if (drops < 4) {
      ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
      EXPECT_EQ(node->peripheral()->connectCount(), drops + 1);
      EXPECT_EQ(failures(), 0);
      continue;
    }
    ASSERT_TRUE(pumpUntil([&] {
      if (failures() == 1 && !ended) ended = queue->now();
      return ended.has_value();
    }));
    EXPECT_EQ(out.lastError(), "An error occurred, please try again later");
    EXPECT_EQ(node->peripheral()->connectCount(), 1 + KVXMeshEngine::kMaxReopens);
    EXPECT_EQ(*ended - started, Clock::duration::zero());
    EXPECT_FALSE(node->address);
    advance(60s);
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(node->peripheral()->connectCount(), 1 + KVXMeshEngine::kMaxReopens);
  }
}

// Released on the queue, the service ends its add once: while it waits for
// the hub's answer, and while the node is being set up.
TEST_F(MeshServiceTest, ReleasingTheServiceEndsTheAddUnderWayOnce) {
  const std::string gone = "The library instance of this service is gone";
  app->answer = false;
  for (bool hubAnswered : {false, true}) {
    SCOPED_TRACE(hubAnswered ? "node being set up" : "waiting for the hub");
    if (!service) {
      service = std::make_shared<KVXDeviceServices>(context());
      service->setMeshDelegate(app);
    }
    hubNextAddress(hubAnswered ? std::optional<std::string>("00 05") : std::nullopt);
    app->events.clear();
    out = {};
    const auto sent = hub.commands().size();
    add(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb));
    command(sent + 1);
    if (hubAnswered) {
      ASSERT_TRUE(pumpUntil([&] { return node->address.has_value(); }));
      advance(3s);
      ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(app->pending); }));
    }
    EXPECT_EQ(out.calls(), 0U);
    service.reset();
    ASSERT_EQ(out.calls(), 1U);
    EXPECT_EQ(out.lastError(), gone);
    EXPECT_EQ(app->events.back(), "completion");
    advance(60s);
    EXPECT_EQ(out.calls(), 1U);
  }
}

// Calls posted but not yet run when the service goes end once, with the
// gone service's error.
TEST_F(MeshServiceTest, CallsPostedBeforeTheServiceGoesEndOnce) {
  Received<std::vector<KVXMeshScannedDevice>> list;
  Received<KVXMeshScannedDevice> one, proxy, sarnFirst, sarnOne;
  Received<KVXDevice> added;
  Received<std::shared_ptr<dizodi::platform::ble::Peripheral>> otaNode;
  Received<bool> overMqtt, overBle;
  std::vector<std::string> setupFailures;
  std::vector<bool> results;
  int finished = 0, setupsEnded = 0;
  service->scanAvailableBleDevices(std::nullopt, 10, nullptr, list.handler());
  service->scanAvailableBleDevice(10, one.handler());
  service->scanMeshBleDeviceWith(kLightProduct, 10, proxy.handler());
  service->addMeshDevice(scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb), meshHub, nullptr,
                         added.handler());
  service->scanOTADeviceWith(cached("light-1"), nullptr, otaNode.handler());
  service->startOTAFor(cached("light-1"), nullptr, Bytes(16), nullptr, [&](bool ok) { results.push_back(ok); });
  service->locateMeshDevice(KVXMeshScannedDevice{}, meshHub, nullptr, [&] { ++finished; });
  service->scanAvailableSarnDevices(std::nullopt, 10, nullptr, sarnFirst.handler());
  service->scanAvailableSarnDevice(10, sarnOne.handler());
  std::function<void(std::string, std::string)> selection;
  service->startConfigSarnDevice(
      KVXMeshScannedDevice{}, nullptr, nullptr, selection, nullptr, [&](std::optional<KVXDevice>) { ++setupsEnded; },
      [&](KVXError e) { setupFailures.push_back(e.message()); });
  service->sendCertficateViaMqttToDeviceWith("plug-1", std::nullopt, overMqtt.handler());
  service->sendCertficateViaBleToDeviceWith("plug-1", std::nullopt, overBle.handler());
  service.reset();
  queue->runReady();
  advance(120s);
  const std::string gone = "The library instance of this service is gone";
  for (const auto& [calls, error] : {std::pair(list.calls(), list.lastError()),
                                     {one.calls(), one.lastError()},
                                     {proxy.calls(), proxy.lastError()},
                                     {added.calls(), added.lastError()},
                                     {otaNode.calls(), otaNode.lastError()},
                                     {sarnFirst.calls(), sarnFirst.lastError()},
                                     {sarnOne.calls(), sarnOne.lastError()},
                                     {overMqtt.calls(), overMqtt.lastError()},
                                     {overBle.calls(), overBle.lastError()}}) {
    EXPECT_EQ(calls, 1U);
    EXPECT_EQ(error, gone);
  }
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(setupsEnded, 1);
  EXPECT_EQ(setupFailures, std::vector<std::string>{gone});
  EXPECT_TRUE(app->events.empty());  // the delegate went with the service
}

TEST_F(MeshServiceTest, PauseAndResumeWithoutAnEngineDoNothing) {
  service->stopMeshAddProcess();
  service->resumeMeshAddProcess();
  service->cancelMeshAddProcess();
  queue->runReady();
  EXPECT_FALSE(service->meshHelper()->mesh);
}

// ---- scans and firmware ----

constexpr const char* kMeshPlug = "FXBMPLUG91343715";  // BM_Plug

dizodi::platform::ble::Advertisement unprovisionedAd(const std::string& product) {
  dizodi::platform::ble::Advertisement ad;
  ad.localName = product;
  ad.serviceData = {{"1827", std::vector<std::uint8_t>(18, 0x07)}};
  ad.serviceUuids = {"1827"};
  return ad;
}

dizodi::platform::ble::Advertisement proxyAd(const std::string& product) {
  dizodi::platform::ble::Advertisement ad;
  ad.localName = product;
  ad.serviceUuids = {"1828"};
  return ad;
}

TEST_F(MeshServiceTest, PickRule) {
  KVXProductModel plug;
  plug.productID = kMeshPlug;
  KVXProductModel light;
  light.productID = kLightProduct;
  dataCache().setProductList({plug, light});
  struct Case {
    const char* name;
    const char* product;
    std::int64_t rssi;
    bool picked;
  };
  const std::vector<Case> cases{
      {"a plug at -59 dBm", kMeshPlug, -59, true},
      {"a plug at -60 dBm", kMeshPlug, -60, false},
      {"a light at -90 dBm", kLightProduct, -90, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    Received<KVXMeshScannedDevice> picked;
    service->scanAvailableBleDevice(10, picked.handler());
    queue->runReady();
    auto p = bt->addPeripheral("p" + std::to_string(++n));
    bt->advertise(p, unprovisionedAd(c.product), c.rssi);
    advance(2999ms);
    EXPECT_EQ(picked.calls(), 0U) << c.name;
    advance(1ms);
    queue->runReady();
    if (c.picked) {
      ASSERT_EQ(picked.calls(), 1U) << c.name;
      EXPECT_EQ(picked.values[0]->id, c.product) << c.name;
      EXPECT_EQ(picked.values[0]->rssi, c.rssi) << c.name;
    } else {
      EXPECT_EQ(picked.calls(), 0U) << c.name;
      advance(7s);
      queue->runReady();
      ASSERT_EQ(picked.calls(), 1U) << c.name;
      EXPECT_EQ(picked.lastError(), "Timeout") << c.name;
      EXPECT_EQ(picked.errors[0]->errorCode(), KVXErrorCode::requestTimeOut) << c.name;
    }
    advance(60s);
    EXPECT_EQ(picked.calls(), 1U) << c.name;
  }
}

TEST_F(MeshServiceTest, FindsAndUpdatesANode) {
  dataCache().setAllDevices({meshHub, device("light-1", 9, kHub, "L1", kLightProduct)});
  dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
  scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb);
  node->enableOta();
  std::vector<std::int64_t> progress;
  Received<std::shared_ptr<dizodi::platform::ble::Peripheral>> found;
  service->scanOTADeviceWith(
      cached("light-1"), [&](std::int64_t p) { progress.push_back(p); }, found.handler());
  queue->runReady();
  bt->advertise(node->peripheral(), proxyAd(kLightProduct), -50);
  advance(3s);
  queue->runReady();
  EXPECT_EQ(progress, (std::vector<std::int64_t>{-3, -2}));
  advance(1s);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{-3, -2, -1}));
  advance(1999ms);
  EXPECT_EQ(found.calls(), 0U);
  advance(1ms);
  ASSERT_EQ(found.calls(), 1U);
  ASSERT_EQ(found.values[0], node->peripheral());

  Bytes image(33);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  std::vector<bool> results;
  node->ota = {};
  service->startOTAFor(
      cached("light-1"), node->peripheral(), image, [&](std::int64_t p) { progress.push_back(p); },
      [&](bool ok) { results.push_back(ok); });
  queue->runReady();
  // Joined again, start message, packets 2.0 s later, true 3.0 s after the end.
  for (int i = 0; i < 12; ++i) advance(1s);
  queue->runReady();
  EXPECT_EQ(progress, (std::vector<std::int64_t>{-3, -2, -1, -2, -1, 48, 96, 100}));
  EXPECT_EQ(results, (std::vector<bool>{true}));
  EXPECT_TRUE(node->ota.faults.empty());
  EXPECT_TRUE(node->ota.ended);

  // No root record in the selected home: false at once.
  results.clear();
  service->startOTAFor(device("stray", 1, "nowhere", "L1", kLightProduct), node->peripheral(), image, nullptr,
                       [&](bool ok) { results.push_back(ok); });
  queue->runReady();
  EXPECT_EQ(results, (std::vector<bool>{false}));
  advance(60s);  // the picked scan's own time-out passes: nothing more
  EXPECT_EQ(found.calls(), 1U);
}

// An update under way that a newer one or a cancel takes the updater from
// ends once, as failed; the newer one runs on.
TEST_F(MeshServiceTest, AnUpdateUnderWayEndsOnceWhenAnotherTakesItsPlace) {
  dataCache().setAllDevices({meshHub, device("light-1", 9, kHub, "L1", kLightProduct)});
  dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
  scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb);
  node->enableOta();
  const Bytes image(33, 0x5A);
  for (const char* next : {"another update", "a cancel", "the service released"}) {
    SCOPED_TRACE(next);
    std::vector<bool> first, second;
    service->startOTAFor(cached("light-1"), node->peripheral(), image, nullptr, [&](bool ok) { first.push_back(ok); });
    queue->runReady();
    ASSERT_TRUE(first.empty());
    if (next == std::string("another update")) {
      service->startOTAFor(cached("light-1"), node->peripheral(), image, nullptr,
                           [&](bool ok) { second.push_back(ok); });
    } else if (next == std::string("a cancel")) {
      service->cancelOTAProgress();
    } else {
      service.reset();
    }
    queue->runReady();
    EXPECT_EQ(first, (std::vector<bool>{false}));
    for (int i = 0; i < 40; ++i) advance(1s);
    queue->runReady();
    EXPECT_EQ(first, (std::vector<bool>{false})) << "once";
    EXPECT_LE(second.size(), 1U);
    if (service) service->cancelOTAProgress();
    queue->runReady();
  }
}

// A locate or a firmware update under way ends at its user's sign-out, once
// (the locate's didFinishLocating, the update as failed), whoever signs in
// next: nothing more is written to the light for it afterwards.
TEST_F(MeshServiceTest, ASignOutEndsALocateOrAnUpdateOnceAndNothingMoreReachesTheLight) {
  dataCache().setAllDevices({meshHub, device("light-1", 9, kHub, "L1", kLightProduct)});
  dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
  scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb);
  node->enableOta();
  const Bytes image(33, 0x5A);
  for (const bool update : {false, true}) {
    for (const std::optional<std::string>& next : {std::optional<std::string>(), std::optional<std::string>("T2")}) {
      SCOPED_TRACE(std::string(update ? "update" : "locate") + ", then " + next.value_or("nobody"));
      int started = 0, ends = 0;
      std::vector<bool> results;
      if (update) {
        service->startOTAFor(cached("light-1"), node->peripheral(), image, nullptr, [&](bool ok) {
          ++ends;
          results.push_back(ok);
        });
      } else {
        service->locateMeshDevice(
            scannedNode(kLightComposition, KVXProductType::BM_Light_Bulb), meshHub, [&] { ++started; },
            [&] { ++ends; });
      }
      queue->runReady();
      ASSERT_EQ(ends, 0);
      signOut(next);
      if (next) {
        dataCache().setLocationList({dizodi::test::home("L1"), dizodi::test::home("L2")});
        dataCache().setAllDevices({meshHub, device("light-1", 9, kHub, "L1", kLightProduct)});
      }
      // At the sign-out: no time passes.
      ASSERT_TRUE(pumpUntil([&] { return ends > 0; }));
      if (update) {
        EXPECT_EQ(results, std::vector<bool>{false});
      }
      const auto written = node->peripheral()->writes.size();
      for (int i = 0; i < 60; ++i) advance(1s);
      queue->runReady();
      EXPECT_EQ(ends, 1);
      EXPECT_EQ(node->peripheral()->writes.size(), written);
      restContext.setAccessToken("T1");
      dataCache().setLocationList({dizodi::test::home("L1"), dizodi::test::home("L2")});
      dataCache().setAllDevices({meshHub, device("light-1", 9, kHub, "L1", kLightProduct)});
      dataCache().setSelectedLocation(KVXDataManager::findLocation(dataCache().locationList(), "L1"));
      service->stopLocateDevice();
      service->cancelOTAProgress();
      queue->runReady();
    }
  }
}

// Without a Bluetooth backend every entry answers once.
class MeshNoBackendTest : public dizodi::test::DeviceWaitsTest {};

TEST_F(MeshNoBackendTest, EveryEntryAnswersOnce) {
  auto app = std::make_shared<AppDelegate>();
  service->setMeshDelegate(app);
  Received<std::vector<KVXMeshScannedDevice>> list;
  Received<KVXMeshScannedDevice> one, proxy;
  Received<KVXDevice> added;
  Received<std::shared_ptr<dizodi::platform::ble::Peripheral>> otaNode;
  std::vector<bool> results;
  int started = 0, finished = 0;
  service->scanAvailableBleDevices(std::nullopt, 10, nullptr, list.handler());
  service->scanAvailableBleDevice(10, one.handler());
  service->scanMeshBleDeviceWith(kLightProduct, 10, proxy.handler());
  KVXMeshScannedDevice s;
  s.productType = KVXProductType::BM_Light_Bulb;
  service->addMeshDevice(s, cached(kHub), nullptr, added.handler());
  service->scanOTADeviceWith(cached("light-1"), nullptr, otaNode.handler());
  service->startOTAFor(cached("light-1"), nullptr, Bytes(16), nullptr, [&](bool ok) { results.push_back(ok); });
  service->locateMeshDevice(
      s, cached(kHub), [&] { ++started; }, [&] { ++finished; });
  queue->runReady();
  advance(120s);
  queue->runReady();
  const std::string text = "CBCentralManager status: unsupported. cannot to start scan";
  for (auto* r : {&list.errors, &one.errors, &proxy.errors, &added.errors, &otaNode.errors}) {
    ASSERT_EQ(r->size(), 1U);
    ASSERT_TRUE(r->front());
    EXPECT_EQ(r->front()->errorCode(), KVXErrorCode::bluetoothUnAvailable);
  }
  EXPECT_EQ(added.lastError(), text);
  EXPECT_EQ(app->events, (std::vector<std::string>{"finish " + text + " -16"}));
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_EQ(started, 0);
  EXPECT_EQ(finished, 1);
  settle();
  EXPECT_TRUE(hub.commands().empty());
}

}  // namespace
