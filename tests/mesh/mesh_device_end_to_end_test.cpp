// The library's mesh engine on its own stack against the simulated device,
// with the device's knobs: Proxy SAR at both link lengths, a lost segment, a
// node that stops answering, a refused bind, locate, links dropped during
// provisioning and during the configuration, runs failing during
// provisioning, a device that never resolves its services, and two engines
// one after the other on one network.
#include <gtest/gtest.h>

#include "dizodi/platform/key_value_store.h"
#include "dizodi/mesh/internal/net/lower_transport.h"
#include "dizodi/mesh/internal/net/transport.h"
#include "dizodi/mesh/internal/stack/gatt_bearer.h"
#include "dizodi/mesh/internal/stack/library_mesh_stack.h"
#include "dizodi/mesh/mesh_engine.h"
#include "dizodi/mesh/secure_key.h"

#include "support/manual_scheduler.h"
#include "support/mesh_light_add.h"
#include "support/scoped_settings.h"
#include "support/simulated_mesh_device.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace dizodi;
namespace pmesh = platform::mesh;
namespace net = mesh::net;
namespace prov = mesh::prov;
using Bytes = std::vector<std::uint8_t>;
using test::SimulatedMeshDevice;
using test::mesh_light::key;
using test::mesh_light::kFakeKey;

struct FinishDelegate : KVXMeshEngineDelegate {
  std::vector<std::string> events;
  std::optional<pmesh::Node> node;
  std::optional<KVXError> error;
  void didFinishConfigNode(const std::optional<pmesh::Node>& n, const std::optional<KVXError>& e) override {
    events.push_back(e ? "error" : "done");
    node = n;
    error = e;
  }
  void didUpdateProgessing(std::int64_t) override {}
  void didProvisioningSuccess(std::function<void(std::optional<std::int64_t>)> handler) override { handler(0xC15C); }
};

class MeshDeviceEndToEndTest : public ::testing::Test {
 protected:
  // The process's store for the test; the one before it comes back after.
  test::ScopedKeyValueStore store_{std::make_shared<platform::MemoryKeyValueStore>()};
  void SetUp() override {
    setMeshSecureKeyDeriver([](std::uint16_t) { return kFakeKey; });
    installStack();
    hub = test::mesh_light::hub();
    device = makeDevice("light", 0x01);
  }
  void TearDown() override {
    pmesh::setMeshStack(nullptr);
    setMeshSecureKeyDeriver(nullptr);
  }

  // A fresh stack on the same data folder (as a new process would make).
  void installStack() {
    pmesh::setMeshStack(std::make_shared<mesh::stack::LibraryMeshStack>(queue.get(), folder.path()));
  }

  std::shared_ptr<SimulatedMeshDevice> makeDevice(const std::string& name, std::uint8_t uuidByte) {
    return SimulatedMeshDevice::make(*bt.get(), name, {0x42, uuidByte}, test::mesh_light::composition());
  }

  std::shared_ptr<KVXMeshEngine> makeEngine(const std::shared_ptr<SimulatedMeshDevice>& target,
                                            KVXMeshEngineAction action = KVXMeshEngineAction::Provision,
                                            KVXProductType type = KVXProductType::BM_Light_Bulb) {
    KVXMeshScannedDevice scanned;
    scanned.device = pmesh::UnprovisionedDevice::fromAdvertisement(target->unprovisionedAdvertisement());
    scanned.peripheral = target->peripheral();
    scanned.productType = type;
    auto engine = KVXMeshEngine::make(scanned, hub, action, meshAppKeyIndexes(type), nullptr);
    engine->delegate = delegate;
    return engine;
  }

  // Runs the queue in steps of 50 ms until the engine reported or `limit` passed.
  void runUntilReported(std::chrono::milliseconds limit, std::size_t reports = 1) {
    for (auto t = 0ms; t < limit && delegate->events.size() < reports; t += 50ms) {
      queue->runReady();
      queue->advance(50ms);
    }
    queue->runReady();
  }

  // Runs the queue in steps of 1 ms until the device logged `count` access messages.
  void runUntilAccessCount(std::size_t count) {
    for (int i = 0; i < 10000 && device->accessLog().size() < count; ++i) {
      queue->runReady();
      queue->advance(1ms);
    }
  }

  // Adds the light; the access log is checked byte for byte at address 5.
  void addLight(const std::shared_ptr<SimulatedMeshDevice>& target, std::size_t reports = 1) {
    auto engine = makeEngine(target);
    ASSERT_TRUE(engine->networkAvailable);
    engine->openBearer();
    runUntilReported(60s, reports);
    ASSERT_EQ(delegate->events.size(), reports);
    EXPECT_EQ(delegate->events.back(), "done");
    if (target->address() == 5) {
      EXPECT_EQ(target->accessLog(), test::mesh_light::addLog());
    } else {
      EXPECT_EQ(target->accessLog().size(), test::mesh_light::addLog().size());
    }
  }

  // The first run and each of the engine's reopens began with an Invite;
  // then one report.
  void expectOneFailureAfterTheReopens(const SimulatedMeshDevice& target) {
    EXPECT_EQ(target.invites(), 1u + KVXMeshEngine::kMaxReopens);
    ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
    EXPECT_EQ(delegate->error->message(), "An error occurred, please try again later");
    EXPECT_FALSE(target.provisioned());
  }

  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  test::TempDir folder;
  KVXDevice hub;
  std::shared_ptr<SimulatedMeshDevice> device;
  std::shared_ptr<FinishDelegate> delegate = std::make_shared<FinishDelegate>();
};

TEST_F(MeshDeviceEndToEndTest, ProxySarAtBothLinkLengths) {
  for (const std::size_t mtu : {23u, 69u}) {
    SCOPED_TRACE(mtu);
    delegate->events.clear();
    device = makeDevice("light-" + std::to_string(mtu), static_cast<std::uint8_t>(mtu));
    device->setMtu(mtu);
    addLight(device);

    // Every write fits the link; at MTU 23 the 65-byte
    // Public Key goes as first, two continuations and last (the SAR bits).
    std::vector<std::pair<std::uint8_t, std::size_t>> keyWrites;
    bool anySegmented = false;
    for (const auto& w : device->peripheral()->writes) {
      EXPECT_LE(w.value.size(), mtu - 3);
      anySegmented = anySegmented || (w.value[0] >> 6) != 0;
      if (w.characteristic == "2ADB" && (w.value[0] >> 6) != 0 && keyWrites.size() < 4) {
        keyWrites.emplace_back(w.value[0], w.value.size());
      }
    }
    if (mtu == 23) {
      EXPECT_EQ(keyWrites,
                (std::vector<std::pair<std::uint8_t, std::size_t>>{{0x43, 20}, {0x83, 20}, {0x83, 20}, {0xC3, 9}}));
    } else {
      EXPECT_FALSE(anySegmented);
    }
    // The AppKey Adds arrived as two segments each and were acknowledged.
    EXPECT_EQ(device->segmentSequences().size(), 4u);
    EXPECT_EQ(device->segmentsDropped, 0u);
  }
}

TEST_F(MeshDeviceEndToEndTest, LostSegmentIsResentAndTheAddCompletes) {
  device->dropSegment = 1;
  addLight(device);
  EXPECT_EQ(device->segmentsDropped, 1u);
  // Segment 1 of the first AppKey Add came twice: the lost copy and a resent
  // one with a higher sequence number; the message was delivered once.
  const auto seqs = device->segmentSequences(1);
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_LT(seqs[0], seqs[1]);
}

// A configuration message whose status is lost is sent again by the stack
// at the acknowledgement-message interval (4.2 s), well before the add's own
// 15 s wait; its status ends the wait and the add goes on. The request lost
// its answer as one PDU (Default TTL Get) and as a segmented message whose
// segments were all acknowledged (the first AppKey Add).
TEST_F(MeshDeviceEndToEndTest, AMessageWhoseStatusIsLostIsSentAgainAtTheInterval) {
  struct Case {
    const char* name;
    std::uint32_t opcode;
    std::size_t position;  // in the add's access log
  };
  const Case cases[] = {
      {"Default TTL Get", mesh::kDefaultTtlGet, 1},
      {"AppKey Add", mesh::kAppKeyAdd, 2},
  };
  std::uint8_t uuidByte = 0x50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<FinishDelegate>();
    device = makeDevice(c.name, uuidByte++);
    device->dropFirstAnswerTo = c.opcode;
    auto engine = makeEngine(device);
    engine->openBearer();
    // The queue runs ready work before the clock moves: the request reached
    // the device at the instant it was sent.
    for (int i = 0; i < 100000 && device->answersDropped == 0; ++i) {
      queue->advance(1ms);
      queue->runReady();
    }
    ASSERT_EQ(device->answersDropped, 1u);
    const auto seen = device->accessLog().size();
    ASSERT_EQ(seen, c.position + 1);
    queue->advance(4199ms);
    queue->runReady();
    EXPECT_EQ(device->accessLog().size(), seen);
    queue->advance(1ms);
    queue->runReady();
    ASSERT_GT(device->accessLog().size(), seen);
    EXPECT_EQ(device->accessLog()[seen], device->accessLog()[c.position]);
    runUntilReported(60s);
    ASSERT_EQ(delegate->events, (std::vector<std::string>{"done"}));
    auto expected = test::mesh_light::addLog();
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.position), expected[c.position]);
    EXPECT_EQ(device->accessLog(), expected);
  }
}

// The engine reads the node's answer to each configuration step: a Model App
// Status that refuses the first bind ends the add there, reported once.
TEST_F(MeshDeviceEndToEndTest, ARefusedModelAppBindStopsTheAdd) {
  device->modelAppStatusOverride = 0x02;  // Invalid Model
  auto engine = makeEngine(device);
  engine->openBearer();
  runUntilReported(60s);
  ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(delegate->error->message(), "An error occurred, please try again later");
  // Up to the first bind (05 00, key 0, Generic OnOff Server), nothing after it.
  const auto full = test::mesh_light::addLog();
  const std::vector<Bytes> upToTheBind(full.begin(), full.begin() + 6);
  EXPECT_EQ(upToTheBind.back(), (Bytes{0x80, 0x3D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x10}));
  EXPECT_EQ(device->accessLog(), upToTheBind);
  EXPECT_TRUE(device->boundModels.empty());
  queue->advance(60s);
  EXPECT_EQ(delegate->events.size(), 1u);
  EXPECT_EQ(device->accessLog().size(), 6u);
}

TEST_F(MeshDeviceEndToEndTest, SilentNodeFailsAfterTenSecondsIntoTheRetries) {
  // Provisioned, and answering up to the default TTL; then nothing more.
  device->silentAfter = 2;
  auto engine = makeEngine(device);
  engine->openBearer();
  // The first AppKey Add goes out with the Default TTL Status.
  runUntilAccessCount(3);
  ASSERT_EQ(device->accessLog().size(), 3u);
  ASSERT_TRUE(device->silent);
  // Each try waits out the 10-second incomplete-message limit; the third
  // failure ends the add with the stack's text.
  queue->advance(9900ms);
  EXPECT_EQ(device->accessLog().size(), 3u);
  queue->advance(200ms);
  EXPECT_EQ(device->accessLog().size(), 4u);  // tried again at once
  queue->advance(10s);
  EXPECT_EQ(device->accessLog().size(), 5u);
  EXPECT_TRUE(delegate->events.empty());
  queue->advance(9800ms);
  EXPECT_TRUE(delegate->events.empty());
  queue->advance(400ms);
  ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(delegate->error->errorCode(), KVXErrorCode::meshNodeDisconnected);
  EXPECT_EQ(delegate->error->message(), net::describe(net::TransportError::timeout));
  queue->advance(60s);
  EXPECT_EQ(delegate->events.size(), 1u);
  EXPECT_EQ(device->accessLog().size(), 5u);
}

TEST_F(MeshDeviceEndToEndTest, AnUnansweredGetIsTriedAgainThenTheAddFails) {
  // The Default TTL Get is one unsegmented PDU: the stack reports it sent at
  // once, and only the node's answer moves the add on.
  device->silentAfter = 1;
  auto engine = makeEngine(device);
  engine->openBearer();
  runUntilAccessCount(2);
  ASSERT_EQ(device->accessLog().size(), 2u);
  ASSERT_TRUE(device->silent);
  // The stack sends the Get again every 4.2 s; each try of the add waits
  // fifteen seconds for the answer (the next try's Get takes the place of
  // the one before), and the third ends the add.
  queue->advance(14900ms);
  EXPECT_EQ(device->accessLog().size(), 5u);  // again at 4.2, 8.4 and 12.6 s
  queue->advance(200ms);
  EXPECT_EQ(device->accessLog().size(), 6u);  // the second try
  queue->advance(15s);
  EXPECT_EQ(device->accessLog().size(), 10u);
  EXPECT_TRUE(delegate->events.empty());
  queue->advance(15s);
  ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(delegate->error->errorCode(), KVXErrorCode::meshNodeDisconnected);
  EXPECT_EQ(device->accessLog().size(), 13u);
  // The last Get goes again until its 40 s have passed, then no more; the
  // add ended once.
  queue->advance(60s);
  EXPECT_EQ(delegate->events.size(), 1u);
  const auto sent = device->accessLog().size();
  EXPECT_LE(sent, 13u + 40000u / 4200u);
  queue->advance(60s);
  EXPECT_EQ(device->accessLog().size(), sent);
}

TEST_F(MeshDeviceEndToEndTest, WithoutAnAuthenticBeaconTheAddFailsAfterTheRetries) {
  struct Case {
    const char* name;
    std::function<void(SimulatedMeshDevice&)> knob;
    bool beaconSent;
  };
  const Case cases[] = {
      {"no beacon", [](auto& d) { d.beacon = false; }, false},
      {"forged beacon", [](auto& d) { d.forgedBeacon = true; }, true},
  };
  std::uint8_t uuidByte = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<FinishDelegate>();
    device = makeDevice(c.name, uuidByte++);
    c.knob(*device);
    auto engine = makeEngine(device);
    engine->openBearer();
    runUntilReported(120s);
    // Provisioned, then nothing reached it over the proxy: each of the three
    // tries of the Composition Data Get waited for a beacon and failed.
    EXPECT_TRUE(device->provisioned());
    EXPECT_EQ(device->beaconsSent > 0, c.beaconSent);
    EXPECT_TRUE(device->networkPdus.empty());
    ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
    EXPECT_EQ(delegate->error->errorCode(), KVXErrorCode::meshNodeDisconnected);
    EXPECT_EQ(delegate->error->message(), net::describe(net::TransportError::noIvIndex));
  }
}

TEST_F(MeshDeviceEndToEndTest, LocateSendsInviteOnlyAndNeverStart) {
  auto engine = makeEngine(device, KVXMeshEngineAction::LocateDevice);
  int started = 0;
  engine->didStartedLocatingDeviceHandler = [&] { ++started; };
  engine->openBearer();
  for (int i = 0; i < 100; ++i) {
    queue->runReady();
    queue->advance(1s);
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(device->provisioningPdus, (std::vector<Bytes>{{0x00, 0x05}}));
  EXPECT_FALSE(device->provisioned());
}

TEST_F(MeshDeviceEndToEndTest, LinkDroppedDuringProvisioningIsReopenedUpToTheCap) {
  // Dropped once, at the Confirmation (Invite, Start, Public Key, then the
  // fourth PDU): the reopened bearer provisions and the add completes.
  device->disconnectAfterPdus = 4;
  auto engine = makeEngine(device);
  engine->openBearer();
  runUntilReported(60s);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"done"}));
  EXPECT_EQ(device->accessLog(), test::mesh_light::addLog());

  // Dropped every time: the first run and three reopens, then one error.
  delegate = std::make_shared<FinishDelegate>();
  auto second = makeDevice("light-2", 0x02);
  second->disconnectAt = SimulatedMeshDevice::DisconnectPoint::onConfirmation;
  engine = makeEngine(second);
  engine->openBearer();
  runUntilReported(60s);
  queue->advance(60s);
  expectOneFailureAfterTheReopens(*second);
}

// The app pauses the add (as stopMeshAddProcess does) while the device is
// being provisioned, and the link drops every time: each drop is reopened as
// in a running add, and the add ends once, with an error, after the cap. A
// paused add whose link is gone must not wait for nothing.
TEST_F(MeshDeviceEndToEndTest, LinkDroppedWhileTheAddIsPausedIsReopenedUpToTheCap) {
  device->disconnectAt = SimulatedMeshDevice::DisconnectPoint::onConfirmation;
  auto engine = makeEngine(device);
  engine->openBearer();
  engine->backupStatus = engine->status;
  engine->status = KVAddDeviceStatus::STOP;
  runUntilReported(120s);
  queue->advance(60s);
  queue->runReady();
  // The first connection and three reopens, then one report.
  EXPECT_EQ(device->peripheral()->connectCount(), 1 + KVXMeshEngine::kMaxReopens);
  ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(delegate->error->message(), "An error occurred, please try again later");
  EXPECT_FALSE(device->provisioned());
}

TEST_F(MeshDeviceEndToEndTest, LinkDroppedDuringConfigurationIsReconnectedAndTheAddEndsOnce) {
  // Provisioning takes six PDUs; a drop at any later PDU falls within the
  // configuration over the proxy. The engine reconnects and the add ends
  // once, with the node configured.
  std::uint8_t uuidByte = 0x40;
  for (std::size_t after = 7; after <= 40; ++after) {
    SCOPED_TRACE("the link drops at PDU " + std::to_string(after));
    delegate = std::make_shared<FinishDelegate>();
    device = makeDevice("light-" + std::to_string(after), uuidByte++);
    device->disconnectAfterPdus = after;
    auto engine = makeEngine(device);
    engine->openBearer();
    runUntilReported(120s);
    queue->advance(120s);
    queue->runReady();
    EXPECT_TRUE(device->provisioned());
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"done"}));
  }
}

TEST_F(MeshDeviceEndToEndTest, ProxyLinkDroppedEveryTimeEndsTheAddOnceAfterTheReconnects) {
  // Provisioned, then every proxy connection drops as it starts: the engine
  // reconnects up to its cap and reports once.
  device->disconnectAt = SimulatedMeshDevice::DisconnectPoint::onProxyConnect;
  auto engine = makeEngine(device);
  engine->openBearer();
  runUntilReported(300s);
  queue->advance(300s);
  queue->runReady();
  EXPECT_TRUE(device->provisioned());
  ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(delegate->error->errorCode(), KVXErrorCode::meshNodeDisconnected);
  EXPECT_TRUE(device->networkPdus.empty());
}

TEST_F(MeshDeviceEndToEndTest, ADeviceThatNeverResolvesItsServicesFailsTheAddAfterTheReopens) {
  // Connects, never finishes service discovery: each open ends at the
  // bearer's limit, the engine reopens up to its cap and reports once.
  device->peripheral()->answersServiceDiscovery = false;
  auto engine = makeEngine(device);
  engine->openBearer();
  const auto opens = 1 + KVXMeshEngine::kMaxReopens;
  runUntilReported(opens * mesh::stack::MeshGattBearer::kOpenLimit + 1s);
  queue->advance(60s);
  queue->runReady();
  EXPECT_EQ(device->peripheral()->connectCount(), opens);
  ASSERT_EQ(delegate->events, (std::vector<std::string>{"error"}));
  EXPECT_EQ(delegate->error->message(), "An error occurred, please try again later");
  EXPECT_EQ(device->invites(), 0u);
}

TEST_F(MeshDeviceEndToEndTest, EngineReportsAFailingProvisioningOnceAfterItsReopens) {
  struct Case {
    const char* name;
    std::function<void(SimulatedMeshDevice&)> knob;
  };
  const Case cases[] = {
      {"wrong confirmation", [](auto& d) { d.wrongConfirmation = true; }},
      {"time limit", [](auto& d) { d.stallOn = prov::PduType::confirmation; }},
  };
  std::uint8_t uuidByte = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<FinishDelegate>();
    device = makeDevice(c.name, uuidByte++);
    c.knob(*device);
    auto engine = makeEngine(device);
    engine->openBearer();
    for (int i = 0; i < 400; ++i) {
      queue->runReady();
      queue->advance(1s);
    }
    expectOneFailureAfterTheReopens(*device);
  }
}

TEST_F(MeshDeviceEndToEndTest, SecondEngineStartsAboveTheFirstsSequenceNumbers) {
  addLight(device);
  ASSERT_FALSE(device->networkPdus.empty());
  const auto firstLast = device->networkPdus.back().header.seq;

  // A new stack on the same folder (as after a restart), a second device.
  installStack();
  hub.meshStatus->nextAddress = 6;
  auto second = makeDevice("light-2", 0x02);
  addLight(second, 2);
  ASSERT_FALSE(second->networkPdus.empty());
  EXPECT_GT(second->networkPdus.front().header.seq, firstLast);
  // From the address the folder keeps.
  EXPECT_EQ(second->networkPdus.front().header.src, device->networkPdus.front().header.src);
  for (std::size_t i = 1; i < second->networkPdus.size(); ++i) {
    EXPECT_GT(second->networkPdus[i].header.seq, second->networkPdus[i - 1].header.seq);
  }
}

}  // namespace
