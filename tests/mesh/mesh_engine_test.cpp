// The mesh engine on the simulated stack: a whole add in virtual time with
// the node's PDU log byte-exact, the chain's product rules, replies, refusals
// and failures, the hub's keys, pause and cancel, and locate.
#include "dizodi/mesh/mesh_engine.h"

#include <gtest/gtest.h>

#include "dizodi/core/bytes.h"
#include "dizodi/hub/messages/hub_status_messages.h"
#include "dizodi/mesh/secure_key.h"
#include "dizodi/model/device_extra_info.h"
#include "dizodi/platform/key_value_store.h"
#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/simulated_mesh.h"

namespace {

using namespace std::chrono_literals;
using namespace dizodi;
namespace pmesh = platform::mesh;
using Bytes = std::vector<std::uint8_t>;
using test::SimulatedMeshNode;

constexpr std::array<std::uint8_t, 8> kFakeKey{0x5E, 0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

Bytes key(std::uint8_t n) { return Bytes(16, n); }
std::string keyHex(std::uint8_t n) {
  // Dashes anywhere decode as if absent.
  auto hex = bytesToHexString(key(n));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12);
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Delegate : KVXMeshEngineDelegate {
  std::vector<std::string> events;
  std::vector<std::int64_t> progress;
  std::optional<pmesh::Node> node;
  std::optional<KVXError> error;
  std::optional<std::int64_t> groupAddress = 0xC15C;
  bool answerDeviceInfo = true;
  std::function<void(std::optional<std::int64_t>)> pending;

  void didFinishConfigNode(const std::optional<pmesh::Node>& n, const std::optional<KVXError>& e) override {
    events.push_back(e ? "error " + e->description() : "done");
    node = n;
    error = e;
  }
  void didUpdateProgessing(std::int64_t percent) override { progress.push_back(percent); }
  void didProvisioningSuccess(std::function<void(std::optional<std::int64_t>)> handler) override {
    events.push_back("device info");
    if (answerDeviceInfo) {
      handler(groupAddress);
      handler(0xC200);  // a second call changes nothing
    } else {
      pending = handler;
    }
  }
};

mesh::CompositionData composition(std::vector<mesh::ModelId> models) {
  mesh::CompositionData c;
  c.companyIdentifier = 0x0211;
  c.elements = {{0x0000, std::move(models)}};
  return c;
}

const mesh::CompositionData kLight = composition({{0x1000, {}}, {0x1303, {}}, {0x0001, 0x0211}});
const mesh::CompositionData kSwitch = composition({{0x1000, {}}, {0x0001, 0x0211}});

class MeshEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setKeyValueStore(std::make_shared<platform::MemoryKeyValueStore>());
    setMeshSecureKeyDeriver([](std::uint16_t) { return kFakeKey; });
    BleMesh keys;
    keys.networkKeys = std::vector<std::string>{keyHex(0xEE)};
    keys.appKeys = std::vector<std::string>{keyHex(0xA0), keyHex(0xA1), keyHex(0xA2), keyHex(0xA3), keyHex(0xA4)};
    keys.uuid = "hub-mesh";
    KVXDeviceExtraInfo extra;
    extra.bleMesh = keys;
    hub.extraInfo = extra;
    hub.srcAddr = 0x0102;
    hub.meshStatus = std::make_shared<KVXNetworkStatusMessage>();
    hub.meshStatus->nextAddress = 5;
  }
  void TearDown() override {
    setMeshSecureKeyDeriver(nullptr);
    platform::setKeyValueStore(nullptr);
  }

  std::shared_ptr<KVXMeshEngine> makeEngine(const mesh::CompositionData& c, KVXProductType type,
                                            KVXMeshEngineAction action = KVXMeshEngineAction::Provision) {
    node = SimulatedMeshNode::make(*bt.get(), "node", {0x42}, c);
    KVXMeshScannedDevice target;
    target.device = pmesh::UnprovisionedDevice::fromAdvertisement(node->unprovisionedAdvertisement());
    target.peripheral = node->peripheral();
    target.productType = type;
    auto engine = KVXMeshEngine::make(target, hub, action, meshAppKeyIndexes(type),
                                      [this](std::int64_t p) { closure.push_back(p); });
    engine->delegate = delegate;
    return engine;
  }

  // Opens the bearer, provisions, and waits the 3.0 s before the proxy.
  void provisionAndReconnect(const std::shared_ptr<KVXMeshEngine>& engine) {
    engine->openBearer();
    queue->runReady();
    queue->advance(3s);
    queue->runReady();
  }

  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  test::SimulatedMeshStack::Scoped stack;
  KVXDevice hub;
  std::shared_ptr<SimulatedMeshNode> node;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::vector<std::int64_t> closure;
};

TEST_F(MeshEngineTest, AddsALightInVirtualTime) {
  test::LogCapture logs;
  auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  ASSERT_TRUE(engine->networkAvailable);
  engine->openBearer();
  queue->runReady();
  EXPECT_EQ(node->address, 5);
  // The proxy opens 3.0 s after provisioning, not before.
  queue->advance(2999ms);
  EXPECT_TRUE(node->pdus.empty());
  queue->advance(1ms);
  queue->runReady();

  const Bytes bind0{0x80, 0x3D, 0x05, 0x00, 0x00, 0x00};
  const Bytes bind2{0x80, 0x3D, 0x05, 0x00, 0x02, 0x00};
  const Bytes subAll{0x80, 0x1B, 0x05, 0x00, 0x00, 0xC0};
  const Bytes subGroup{0x80, 0x1B, 0x05, 0x00, 0x5C, 0xC1};
  const Bytes onOff{0x00, 0x10}, ctl{0x03, 0x13}, vendor{0x11, 0x02, 0x01, 0x00};
  const std::vector<Bytes> expected{
      {0x80, 0x08, 0x00},
      {0x80, 0x0C},
      concat({0x00, 0x00, 0x00, 0x00}, key(0xA0)),
      concat({0x00, 0x00, 0x20, 0x00}, key(0xA2)),
      {0x80, 0x24, 0x0A},
      concat(bind0, onOff), concat(bind2, onOff), concat(subAll, onOff), concat(subGroup, onOff),
      concat(bind2, ctl), concat(subAll, ctl), concat(subGroup, ctl),
      concat(bind2, vendor), concat(subGroup, vendor),
      concat({0xE1, 0x11, 0x02}, Bytes(kFakeKey.begin(), kFakeKey.end())),
  };
  EXPECT_EQ(node->accessLog(), expected);
  ASSERT_FALSE(node->pdus.empty());
  EXPECT_EQ(node->pdus[0].ttl, 6);
  EXPECT_EQ(node->pdus.back().appKeyIndex, 2);  // the vendor model's bound key
  EXPECT_EQ(node->secureKeys, 1);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"device info", "done"}));
  ASSERT_TRUE(delegate->node);
  EXPECT_EQ(delegate->node->unicastAddress, 5);
  // +2 for the network (the closure alone: no delegate yet), +6, the chain's
  // steps, items raising by countConfig * 36 / 9 up to 71 and +1 each, the
  // accepted key +1.
  const std::vector<std::int64_t> steps{2,  8,  13, 23, 28, 33, 38, 48, 48, 49, 53,
                                        54, 62, 63, 75, 76, 77, 78, 79, 80, 81, 82};
  EXPECT_EQ(closure, steps);
  EXPECT_EQ(delegate->progress, std::vector<std::int64_t>(steps.begin() + 1, steps.end()));
  // Keys never reach the log.
  for (const auto& k : {key(0xA0), key(0xA2), key(0xEE)}) EXPECT_FALSE(logs.contains(bytesToHexString(k)));
  EXPECT_FALSE(logs.contains(bytesToHexString(Bytes(kFakeKey.begin(), kFakeKey.end()))));
}

}  // namespace
