// The library's own mesh stack end to end: the mesh engine adds a light
// through it to a simulated device speaking the real bytes, and the network
// manager's IV index, sequence numbers and log.
#include "dizodi/mesh/internal/stack/library_mesh_stack.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <tuple>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/messages/hub_status_messages.h"
#include "dizodi/mesh/internal/net/beacon.h"
#include "dizodi/mesh/internal/stack/network_manager.h"
#include "dizodi/mesh/mesh_engine.h"
#include "dizodi/mesh/mesh_network_builder.h"
#include "dizodi/mesh/mesh_ota.h"
#include "dizodi/mesh/secure_key.h"

#include "mesh/scripted_random.h"
#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/mesh_light_add.h"
#include "support/scoped_settings.h"
#include "support/simulated_mesh_device.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace dizodi;
namespace pmesh = platform::mesh;
using Bytes = std::vector<std::uint8_t>;
using test::mesh_light::key;
using test::mesh_light::kFakeKey;

struct Delegate : KVXMeshEngineDelegate {
  std::vector<std::string> events;
  std::optional<pmesh::Node> node;
  void didFinishConfigNode(const std::optional<pmesh::Node>& n, const std::optional<KVXError>& e) override {
    events.push_back(e ? "error " + e->description() : "done");
    node = n;
  }
  void didUpdateProgessing(std::int64_t) override {}
  void didProvisioningSuccess(std::function<void(std::optional<std::int64_t>)> handler) override {
    events.push_back("device info");
    handler(0xC15C);
  }
};

class LibraryMeshStackTest : public ::testing::Test {
 protected:
  // The process's store for the test; the one before it comes back after.
  test::ScopedKeyValueStore store_{std::make_shared<platform::MemoryKeyValueStore>()};
  void SetUp() override {
    setMeshSecureKeyDeriver([](std::uint16_t) { return kFakeKey; });
    pmesh::setMeshStack(std::make_shared<mesh::stack::LibraryMeshStack>(queue.get(), folder.path()));
    hub = test::mesh_light::hub();
    device = test::SimulatedMeshDevice::make(*bt.get(), "light", {0x42, 0x01}, test::mesh_light::composition());
  }
  void TearDown() override {
    pmesh::setMeshStack(nullptr);
    setMeshSecureKeyDeriver(nullptr);
  }

  std::shared_ptr<KVXMeshEngine> makeEngine(KVXProductType type = KVXProductType::BM_Light_Bulb) {
    KVXMeshScannedDevice target;
    target.device = pmesh::UnprovisionedDevice::fromAdvertisement(device->unprovisionedAdvertisement());
    target.peripheral = device->peripheral();
    target.productType = type;
    auto engine = KVXMeshEngine::make(target, hub, KVXMeshEngineAction::Provision, meshAppKeyIndexes(type), nullptr);
    engine->delegate = delegate;
    return engine;
  }

  // Runs the queue in steps of 50 ms until the engine reported or `limit` passed.
  void runUntilReported(std::chrono::milliseconds limit) {
    for (auto t = 0ms; t < limit && delegate->events.size() < 2; t += 50ms) {
      queue->runReady();
      queue->advance(50ms);
    }
    queue->runReady();
  }

  // Adds `device` at the hub's next address through a fresh engine, then lets
  // its link go.
  void addDevice() {
    delegate = std::make_shared<Delegate>();
    {
      auto engine = makeEngine();
      engine->openBearer();
      runUntilReported(60s);
    }
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"device info", "done"}));
    queue->runReady();
    queue->advance(1s);
    EXPECT_FALSE(device->peripheral()->connected());
  }

  // Updates the firmware of `target` over its proxy link; what it reported.
  std::vector<bool> updateFirmware(const std::shared_ptr<test::SimulatedMeshDevice>& target) {
    target->enableOta();
    std::vector<bool> results;
    auto ble = std::make_shared<KVXBleInstance>(platform::bluetoothAdapter());
    auto ota = KVXMeshOTA::make(ble, hub, target->peripheral(), KVXMeshEngineAction::OTA, Bytes(33, 0x5A), nullptr,
                                nullptr, [&](bool ok) { results.push_back(ok); });
    EXPECT_TRUE(ota->hasNetwork());
    ota->start();
    for (int i = 0; i < 200 && results.empty(); ++i) {
      queue->runReady();
      queue->advance(50ms);
    }
    return results;
  }

  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  test::TempDir folder;
  KVXDevice hub;
  std::shared_ptr<test::SimulatedMeshDevice> device;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
};

TEST_F(LibraryMeshStackTest, AddsALightAndASwitchThroughTheRealStack) {
  mesh::CompositionData switchComposition;
  switchComposition.companyIdentifier = 0x0211;
  switchComposition.elements = {{0x0000, {{0x1000, {}}, {0x0001, 0x0211}}}};
  struct Product {
    const char* name;
    mesh::CompositionData composition;
    KVXProductType type;
    std::uint16_t address;
    std::vector<Bytes> log;
  };
  const std::vector<Product> products{
      {"light", test::mesh_light::composition(), KVXProductType::BM_Light_Bulb, 5, test::mesh_light::addLog()},
      {"switch", switchComposition, KVXProductType::BM_Switch, 9, test::mesh_light::switchAddLog()},
  };
  std::optional<std::uint16_t> source;  // this installation's, for every add
  for (const auto& product : products) {
    SCOPED_TRACE(product.name);
    test::LogCapture logs;
    delegate = std::make_shared<Delegate>();
    hub.meshStatus->nextAddress = product.address;
    device = test::SimulatedMeshDevice::make(*bt.get(), std::string(product.name) + "-add",
                                             {0x42, static_cast<std::uint8_t>(product.address)}, product.composition);
    auto engine = makeEngine(product.type);
    ASSERT_TRUE(engine->networkAvailable);
    engine->openBearer();
    runUntilReported(60s);

    // Provisioned at the hub's address with one device key on both sides.
    ASSERT_TRUE(device->provisioned());
    EXPECT_EQ(device->address(), product.address);
    EXPECT_EQ(device->provisioningPdus.front(), (Bytes{0x00, 0x05}));
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"device info", "done"}));
    ASSERT_TRUE(delegate->node);
    EXPECT_EQ(delegate->node->unicastAddress, product.address);
    EXPECT_EQ(delegate->node->deviceKey, device->deviceKey());
    // The node as the stack knows it after the Composition Data and Default TTL.
    EXPECT_TRUE(delegate->node->compositionDataReceived);
    EXPECT_EQ(delegate->node->defaultTtl, std::optional<std::uint8_t>(5));
    ASSERT_EQ(delegate->node->elements.size(), 1u);
    EXPECT_EQ(delegate->node->elements[0].unicastAddress, product.address);
    EXPECT_EQ(delegate->node->elements[0].models.size(), product.composition.elements[0].models.size());

    // The access layer byte for byte and in order, as on the simulated stack.
    EXPECT_EQ(device->accessLog(), product.log);
    EXPECT_EQ(device->secureKeys, 1);
    // Every network PDU opened with the network key, from the provisioner's
    // own address, with a strictly rising sequence number.
    ASSERT_FALSE(device->networkPdus.empty());
    if (!source) source = device->networkPdus.front().header.src;
    EXPECT_GE(*source, mesh::store::kFirstOwnSource);
    for (std::size_t i = 0; i < device->networkPdus.size(); ++i) {
      EXPECT_EQ(device->networkPdus[i].header.src, *source);
      if (i > 0) {
        EXPECT_GT(device->networkPdus[i].header.seq, device->networkPdus[i - 1].header.seq);
      }
    }
    // Both AppKey Adds went in two segments each (SEG set, SegN 1).
    std::size_t segments = 0;
    for (const auto& pdu : device->networkPdus) {
      const auto& t = pdu.transportPdu;
      if (!pdu.header.ctl && t.size() > 4 && (t[0] & 0x80) != 0 && (t[3] & 0x1F) == 1) ++segments;
    }
    EXPECT_EQ(segments, 4u);

    // No key in the log: network, application, device and secure keys.
    for (const auto& k : {key(0xEE), key(0xA0), key(0xA2), key(0xA3)}) {
      EXPECT_FALSE(logs.contains(bytesToHexString(k)));
    }
    const auto deviceKey = *device->deviceKey();
    EXPECT_FALSE(logs.contains(bytesToHexString(Bytes(deviceKey.begin(), deviceKey.end()))));
    EXPECT_FALSE(logs.contains(bytesToHexString(Bytes(kFakeKey.begin(), kFakeKey.end()))));
  }
}

TEST_F(LibraryMeshStackTest, FirmwareUpdateSharesTheLinkAndContinuesTheSequence) {
  auto engine = makeEngine();
  engine->openBearer();
  runUntilReported(60s);
  ASSERT_EQ(delegate->events, (std::vector<std::string>{"device info", "done"}));
  const auto lastOfTheAdd = device->networkPdus.back().header.seq;
  const auto connects = device->peripheral()->connectCount();
  const auto configured = device->proxyConfiguration.size();
  engine.reset();
  queue->runReady();
  queue->advance(1s);
  ASSERT_FALSE(device->peripheral()->connected());

  // The node's firmware-update service beside its proxy service.
  test::LogCapture logs;
  EXPECT_EQ(updateFirmware(device), (std::vector<bool>{true}));
  // Start, three packets and the end went to the firmware characteristic.
  ASSERT_EQ(device->otaWrites.size(), 5u);
  EXPECT_EQ(device->otaWrites.front(), (Bytes{0x01, 0xFF}));
  EXPECT_EQ(device->otaWrites.back(), (Bytes{0x02, 0xFF, 0x02, 0x00, 0xFD, 0xFF}));
  // One connection carried the proxy and the firmware writes.
  EXPECT_EQ(device->peripheral()->connectCount(), connects + 1);

  // Filter type inclusion, then address 0xFFFF, each opened with the proxy
  // nonce by the device; its filter status reached the stack's log.
  ASSERT_EQ(device->proxyConfiguration.size(), configured + 2);
  const auto& setType = device->proxyConfiguration[configured];
  const auto& add = device->proxyConfiguration[configured + 1];
  ASSERT_TRUE(std::holds_alternative<mesh::net::SetFilterType>(setType.message));
  EXPECT_EQ(std::get<mesh::net::SetFilterType>(setType.message).type, mesh::net::FilterType::inclusion);
  ASSERT_TRUE(std::holds_alternative<mesh::net::AddAddresses>(add.message));
  EXPECT_EQ(std::get<mesh::net::AddAddresses>(add.message).addresses, (std::vector<std::uint16_t>{0xFFFF}));
  EXPECT_TRUE(device->filter().count(0xFFFF));
  EXPECT_TRUE(logs.contains("Proxy filter status from 0x0005: inclusion list"));
  // The second network of the stack went on right after the first's last
  // sequence number, in the block the add had claimed, from the same address.
  EXPECT_EQ(setType.seq, lastOfTheAdd + 1);
  EXPECT_EQ(add.seq, setType.seq + 1);
  EXPECT_EQ(setType.src, device->networkPdus.back().header.src);
}

// Two phones of one home (two data folders) add a light each, then the
// second updates the first light's firmware: each sends from its own address,
// and no (source, SEQ, IV index) goes out twice under the network key. Two
// installations that draw one address start far apart.
TEST_F(LibraryMeshStackTest, TwoInstallationsOfOneHomeNeverRepeatANonce) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> drawsA, drawsB;  // the address's pick, then the first number
    bool oneAddress;
  };
  const Case cases[] = {
      {"two addresses", {0, 0}, {1, 0}, false},
      {"one address drawn twice", {0, 0}, {0, 1u << 21}, true},
  };
  std::uint8_t uuid = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folderA, folderB;
    auto newLight = [&](std::uint16_t address) {
      hub.meshStatus->nextAddress = address;
      device = test::SimulatedMeshDevice::make(*bt.get(), c.name + std::to_string(address), {0x43, ++uuid},
                                               test::mesh_light::composition());
      return device;
    };
    pmesh::setMeshStack(std::make_shared<mesh::stack::LibraryMeshStack>(queue.get(), folderA.path(),
                                                                        mesh::test::scriptedRandom(c.drawsA)));
    auto first = newLight(5);
    addDevice();
    pmesh::setMeshStack(std::make_shared<mesh::stack::LibraryMeshStack>(queue.get(), folderB.path(),
                                                                        mesh::test::scriptedRandom(c.drawsB)));
    auto second = newLight(6);
    addDevice();
    EXPECT_EQ(updateFirmware(first), (std::vector<bool>{true}));

    // What each light received: the add from its own phone; the first, the
    // second phone's filter set-up as well.
    std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>, int> seen;
    std::set<std::uint16_t> sourcesOfFirst;
    for (const auto& light : {first, second}) {
      for (const auto& pdu : light->networkPdus) ++seen[{pdu.header.src, pdu.header.seq, pdu.ivIndex}];
      for (const auto& config : light->proxyConfiguration) {
        ++seen[{config.src, config.seq, light->provisioningData()->ivIndex}];
      }
    }
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << std::get<0>(key) << " " << std::get<1>(key);
    const auto sourceA = first->networkPdus.front().header.src;
    const auto sourceB = second->networkPdus.front().header.src;
    ASSERT_FALSE(first->proxyConfiguration.empty());
    EXPECT_EQ(first->proxyConfiguration.back().src, sourceB);
    EXPECT_EQ(sourceA == sourceB, c.oneAddress);
    for (const auto source : {sourceA, sourceB}) {
      EXPECT_GE(source, mesh::store::kFirstOwnSource);
      EXPECT_LE(source, mesh::store::kLastOwnSource);
    }
    EXPECT_GE(second->networkPdus.front().header.seq, c.drawsB[1]);
  }
}

// A sign-out forgets the network file; a manager still at work (a mesh add
// under way) writes nothing back: the keys were the user's who left. A
// manager made afterwards (the next user's) saves as before.
TEST_F(LibraryMeshStackTest, AManagerAtWorkAtSignOutDoesNotWriteTheForgottenNetworkBack) {
  const auto file = folder.path() / "MeshNetwork.json";
  auto stack = pmesh::meshStack();
  auto manager = stack->makeNetworkManager("MeshNetwork.json");
  manager->createNetwork("Mesh Network", "MobileApp");
  ASSERT_TRUE(manager->save().ok());
  ASSERT_TRUE(std::filesystem::exists(file));
  mesh::forgetMeshNetwork();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(manager->save().ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  auto next = stack->makeNetworkManager("MeshNetwork.json");
  next->createNetwork("Mesh Network", "MobileApp");
  EXPECT_TRUE(next->save().ok());
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(LibraryMeshStackDefaultTest, TheLibrarysStackWheneverBluetoothExists) {
  test::ScopedManualQueue queue;
  pmesh::setMeshStack(nullptr);
  // No Bluetooth adapter: no stack, so every mesh call answers "unavailable".
  EXPECT_FALSE(pmesh::meshStack());
  test::SimulatedAdapter::Scoped bt;
  EXPECT_TRUE(std::dynamic_pointer_cast<mesh::stack::LibraryMeshStack>(pmesh::meshStack()));
  pmesh::setMeshStack(nullptr);
}

}  // namespace
