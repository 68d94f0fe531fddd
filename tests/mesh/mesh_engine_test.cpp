// The mesh engine on the simulated stack: a whole add in virtual time with
// the node's PDU log byte-exact, the chain's product rules, replies, refusals
// and failures, the hub's keys, pause and cancel, and locate.
#include "dizodi/mesh/mesh_engine.h"

#include <gtest/gtest.h>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/messages/hub_status_messages.h"
#include "dizodi/mesh/secure_key.h"

#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/mesh_light_add.h"
#include "support/scoped_settings.h"
#include "support/simulated_mesh.h"

namespace {

using dizodi::test::mesh_light::concat;
using dizodi::test::mesh_light::key;
using dizodi::test::mesh_light::kFakeKey;

using namespace std::chrono_literals;
using namespace dizodi;
namespace pmesh = platform::mesh;
using Bytes = std::vector<std::uint8_t>;
using test::SimulatedMeshNode;

// Builds the hub's textual form of key(n), its hex digits with two dashes put in, so the engines
// built from the fixture's hub go through the dash-tolerant decoding when they load keys.
std::string keyHex(std::uint8_t n) {
  // Dashes anywhere decode as if absent.
  auto hex = bytesToHexString(key(n));
  // The cuts fall after 8 and 12 digits. The 32 digits of a 16-byte key become groups of 8, 4 and
  // 20, which is not the usual UUID layout, so a decoder expecting fixed dash positions would not
  // do.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12);
}

// Stands in for the app and writes what the engine reports into one ordered list, so a test can
// compare the order as well as the content. A finish becomes "done" or "error " plus the
// description, and the request for device information becomes "device info".
struct ScriptedDelegate : KVXMeshEngineDelegate {
  std::vector<std::string> events;
  std::vector<std::int64_t> progress;
  std::optional<pmesh::Node> node;
  std::optional<KVXError> error;
  // The first address above 0xC15B, so by default the light does get its group subscription. A
  // case that lowers it by one lands on the other side of the limit.
  std::optional<std::int64_t> groupAddress = 0xC15C;
  bool answerDeviceInfo = true;
  // Holds the engine's handler when answerDeviceInfo is false. The chain then waits at that point
  // until the test calls it, which is how the pause and cancel tests stop midway.
  std::function<void(std::optional<std::int64_t>)> pending;

  void didFinishConfigNode(const std::optional<pmesh::Node>& n, const std::optional<KVXError>& e) override {
    events.push_back(e ? "error " + e->description() : "done");
    // Both optionals are overwritten on each finish, so they describe the latest one; the events
    // list is what shows whether there was more than one.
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

// Describes a node with a single element carrying the given models. A model with an empty company
// is a SIG model; one with a company identifier is a vendor model.
mesh::CompositionData composition(std::vector<mesh::ModelId> models) {
  mesh::CompositionData c;
  c.companyIdentifier = 0x0211;
  c.elements = {{0x0000, std::move(models)}};
  return c;
}

// The light has two SIG models and the maker's vendor model, while the switch below lacks 0x1303.
// The vendor entry uses the same company, 0x0211, as the composition itself.
const mesh::CompositionData kLight = composition({{0x1000, {}}, {0x1303, {}}, {0x0001, 0x0211}});
const mesh::CompositionData kSwitch = composition({{0x1000, {}}, {0x0001, 0x0211}});

// Holds the simulated queue, adapter and mesh stack for one test, plus a hub that can be
// provisioned from. Work posted to the queue waits until a test runs or advances it, so the 2 s
// and 3 s waits cost no real time and can be checked to the millisecond.
class MeshEngineTest : public ::testing::Test {
 protected:
  // The process's store for the test; the one before it comes back after.
  test::ScopedKeyValueStore store_{std::make_shared<platform::MemoryKeyValueStore>()};
  // Also called directly by a test that has spoiled the hub and needs its keys and status rebuilt,
  // so it must stay repeatable.
  void SetUp() override {
    // A constant key whatever the address makes the last vendor message predictable byte for byte.
    setMeshSecureKeyDeriver([](std::uint16_t) { return kFakeKey; });
    BleMesh keys;
    keys.networkKeys = std::vector<std::string>{keyHex(0xEE)};
    // The position in this list is the key's index, 0 to 4. Distinct values let a test tell which
    // key ended up at which index.
    keys.appKeys = std::vector<std::string>{keyHex(0xA0), keyHex(0xA1), keyHex(0xA2), keyHex(0xA3), keyHex(0xA4)};
    keys.uuid = "hub-mesh";
    KVXDeviceExtraInfo extra;
    extra.bleMesh = keys;
    hub.extraInfo = extra;
    // The two bytes differ so that byte order is visible in the log: 02 01 is low byte first, 01
    // 02 is high byte first.
    hub.srcAddr = 0x0102;
    hub.meshStatus = std::make_shared<KVXNetworkStatusMessage>();
    // The unicast address the node is expected to receive; it shows up as 05 00 in the
    // configuration messages.
    hub.meshStatus->nextAddress = 5;
  }
  // The deriver is set through a free function and not held by the fixture, so it would otherwise
  // outlive the test.
  void TearDown() override { setMeshSecureKeyDeriver(nullptr); }

  // Makes a fresh simulated node and an engine aimed at it. The node member is replaced here, so
  // settings on the node belong after this call, while changes to the hub or a new delegate belong
  // before it.
  std::shared_ptr<KVXMeshEngine> makeEngine(const mesh::CompositionData& c, KVXProductType type,
                                            KVXMeshEngineAction action = KVXMeshEngineAction::Provision) {
    node = SimulatedMeshNode::make(*bt.get(), "node", {0x42}, c);
    KVXMeshScannedDevice target;
    target.device = pmesh::UnprovisionedDevice::fromAdvertisement(node->unprovisionedAdvertisement());
    target.peripheral = node->peripheral();
    target.productType = type;
    auto engine = KVXMeshEngine::make(target, hub, action, meshAppKeyIndexes(type),
                                      [this](std::int64_t p) { closure.push_back(p); });
    // Set after make has already tried to create the network. What is reported during that first
    // attempt therefore reaches the progress closure but not the delegate.
    engine->delegate = delegate;
    return engine;
  }

  // Opens the bearer, provisions, and waits the 3.0 s before the proxy.
  void provisionAndReconnect(const std::shared_ptr<KVXMeshEngine>& engine) {
    engine->openBearer();
    queue->runReady();
    queue->advance(3s);
    // Drains the configuration chain up to the point where it needs a timer or an answer from the
    // app. With a node that replies to everything, the add is finished when this returns.
    queue->runReady();
  }

  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  test::SimulatedMeshStack::Scoped stack;
  KVXDevice hub;
  std::shared_ptr<SimulatedMeshNode> node;
  // Tests that build several engines swap in a new delegate before makeEngine, so that events from
  // an earlier engine don't mix with those of the next.
  std::shared_ptr<ScriptedDelegate> delegate = std::make_shared<ScriptedDelegate>();
  std::vector<std::int64_t> closure;
};

TEST_F(MeshEngineTest, AddsALightInVirtualTime) {
  // Created before the engine so that the capture also covers the loading of the hub's keys.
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

  EXPECT_EQ(node->accessLog(), dizodi::test::mesh_light::addLog());
  ASSERT_FALSE(node->pdus.empty());
  // Checked on the first message alone; the bytes of the whole exchange are compared through
  // accessLog.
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
  // The delegate's list starts at 8, because the 2 was reported while the engine was still being
  // made.
  EXPECT_EQ(delegate->progress, std::vector<std::int64_t>(steps.begin() + 1, steps.end()));
  // Keys never reach the log.
  for (const auto& k : {key(0xA0), key(0xA2), key(0xEE)}) EXPECT_FALSE(logs.contains(bytesToHexString(k)));
  EXPECT_FALSE(logs.contains(bytesToHexString(Bytes(kFakeKey.begin(), kFakeKey.end()))));
}

// Runs the whole add once per table row, changing one condition each time, and checks the final
// event, that there is exactly one finish, and what the node saw.
TEST_F(MeshEngineTest, ChainOutcomes) {
  using Reply = SimulatedMeshNode::SecureKeyReply;
  const mesh::CompositionData onOffOnly = composition({{0x1000, {}}});
  const mesh::CompositionData sensor = composition({{0x0001, 0x0211}});
  const mesh::CompositionData legacySwitch = composition({{0x1000, {}}, {0x1111, {}}});
  // The expected secure key message: E1, then company 0x0211 low byte first, then the fixed key
  // from the deriver.
  const Bytes secureKey = concat({0xE1, 0x11, 0x02}, Bytes(kFakeKey.begin(), kFakeKey.end()));
  struct Case {
    const char* name;
    mesh::CompositionData composition;
    KVXProductType type;
    // Called twice per case, first with a throwaway node and then with the real one, so a setup
    // must give the same result when repeated. Setting a value or resizing to 3 does; appending
    // would not.
    std::function<void(KVXDevice&, SimulatedMeshNode&, test::SimulatedMeshStack&, ScriptedDelegate&)> setup;
    std::string outcome;
    std::function<void(const SimulatedMeshNode&)> check;
  };
  const auto none = [](KVXDevice&, SimulatedMeshNode&, test::SimulatedMeshStack&, ScriptedDelegate&) {};
  const auto hasAccess = [](const SimulatedMeshNode& n, const Bytes& b) {
    const auto log = n.accessLog();
    return std::find(log.begin(), log.end(), b) != log.end();
  };
  const std::vector<Case> cases{
      {"a group at 0xC15B or below gets no group subscription", kLight, KVXProductType::BM_Light_Bulb,
       [](KVXDevice&, SimulatedMeshNode&, test::SimulatedMeshStack&, ScriptedDelegate& d) { d.groupAddress = 0xC15B; },
       "done",
       [&](const SimulatedMeshNode& n) {
         EXPECT_EQ(n.subscriptions.size(), 2u);  // GROUP_ALL for 0x1000 and 0x1303
         for (const auto& sub : n.subscriptions) EXPECT_EQ(sub.address, 0xC000);
       }},
      {"a switch whose network holds three application keys", kSwitch, KVXProductType::BM_Switch,
       [](KVXDevice& hub, SimulatedMeshNode&, test::SimulatedMeshStack&, ScriptedDelegate&) {
         // Leaves indexes 0 to 2. It has to take effect before the engine is made, which the first
         // of the two setup calls provides.
         hub.extraInfo->bleMesh->appKeys->resize(3);
       },
       "error Application keys invalid", [](const SimulatedMeshNode& n) { EXPECT_TRUE(n.boundModels.empty()); }},
      {"no vendor model: done after the last item, without vendor messages", onOffOnly, KVXProductType::BM_Light_Bulb,
       none, "done",
       [&](const SimulatedMeshNode& n) {
         // A Config Model Subscription Add with its fields low byte first: element address 0005,
         // group C15C, model 1000. Being the last message, it shows that nothing vendor-specific
         // followed.
         EXPECT_EQ(n.accessLog().back(), (Bytes{0x80, 0x1B, 0x05, 0x00, 0x5C, 0xC1, 0x00, 0x10}));
         EXPECT_EQ(n.secureKeys, 0);
       }},
      {"a smoke sensor gets the hub address low byte first", sensor, KVXProductType::BM_SmokeSensor, none, "done",
       [&](const SimulatedMeshNode& n) {
         const auto log = n.accessLog();
         ASSERT_GE(log.size(), 2u);
         // The address message is second to last because the secure key has to close the sequence.
         // After E0 and the company come 02 01, the hub's 0x0102.
         EXPECT_EQ(log[log.size() - 2], (Bytes{0xE0, 0x11, 0x02, 0x02, 0x01}));
         EXPECT_EQ(log.back(), secureKey);
         EXPECT_EQ(n.hubAddress, 0x0102);
       }},
      {"a vendor model of another company: C0 11 11, high byte first", legacySwitch, KVXProductType::BM_Switch, none,
       "done",
       [&](const SimulatedMeshNode& n) {
         // Company 0x1111 reads the same in both byte orders, so the trailing 01 02 is what proves
         // the high byte goes first here.
         EXPECT_TRUE(hasAccess(n, {0xC0, 0x11, 0x11, 0x01, 0x02}));
         EXPECT_EQ(n.hubAddress, 0x0102);
       }},
      {"a key answered 00 02 is sent again while attempts remain, then the timer ends the step", kLight,
       KVXProductType::BM_Light_Bulb,
       [=](KVXDevice&, SimulatedMeshNode& n, test::SimulatedMeshStack&, ScriptedDelegate&) {
         // Three sends are expected, the first and two repeats. The last one is followed by a
         // wait, and the add still ends as done even though no key was accepted.
         n.secureKeyReply = Reply::reject;
       },
       "done", [](const SimulatedMeshNode& n) { EXPECT_EQ(n.secureKeys, 3); }},
      {"a non-Success AppKey Status", kLight, KVXProductType::BM_Light_Bulb,
       [](KVXDevice&, SimulatedMeshNode& n, test::SimulatedMeshStack&, ScriptedDelegate&) {
         n.appKeyStatusOverride = 0x02;
       },
       "error An error occurred, please try again later",
       [](const SimulatedMeshNode& n) { EXPECT_EQ(n.accessLog().size(), 3u); }},
      {"a send that fails after it left, retried, then reported", kLight, KVXProductType::BM_Light_Bulb,
       [](KVXDevice&, SimulatedMeshNode&, test::SimulatedMeshStack& s, ScriptedDelegate&) { s.failSends = "lost"; },
       "error lost", [](const SimulatedMeshNode& n) { EXPECT_FALSE(n.pdus.empty()); }},
      {"a refused send", kLight, KVXProductType::BM_Light_Bulb,
       [](KVXDevice&, SimulatedMeshNode&, test::SimulatedMeshStack& s, ScriptedDelegate&) {
         s.refuseSends = "refused";
       },
       "error An error occurred, please try again later",
       [](const SimulatedMeshNode& n) { EXPECT_TRUE(n.pdus.empty()); }},
      {"a SIG model acting as the vendor model: its vendor messages carry the maker's company",
       composition({{0x1000, {}}, {0x1303, {}}}), KVXProductType::BM_Light_Bulb, none, "done",
       [&](const SimulatedMeshNode& n) {
         EXPECT_EQ(n.accessLog().back(), secureKey);
         EXPECT_EQ(n.secureKeys, 1);
       }},
      {"an unsupported device, reported by the engine before provisioning", kLight, KVXProductType::BM_Light_Bulb,
       [](KVXDevice&, SimulatedMeshNode& n, test::SimulatedMeshStack&, ScriptedDelegate&) { n.supported = false; },
       "error The device is not supported", [](const SimulatedMeshNode& n) { EXPECT_FALSE(n.address); }},
      {"a network that cannot be saved once the node is provisioned", kLight, KVXProductType::BM_Light_Bulb,
       [](KVXDevice&, SimulatedMeshNode&, test::SimulatedMeshStack& s, ScriptedDelegate&) { s.failSave = "disk full"; },
       "error disk full", [](const SimulatedMeshNode& n) { EXPECT_TRUE(n.accessLog().empty()); }},
      {"no secure key derivation", kLight, KVXProductType::BM_Light_Bulb,
       [](KVXDevice&, SimulatedMeshNode&, test::SimulatedMeshStack&, ScriptedDelegate&) {
         setMeshSecureKeyDeriver(nullptr);
       },
       "error The secure key derivation is not configured",
       [](const SimulatedMeshNode& n) { EXPECT_EQ(n.secureKeys, 0); }},
  };
  const auto savedHub = hub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub = savedHub;
    delegate = std::make_shared<ScriptedDelegate>();
    // The stack is shared by the cases, so what one setup switched on must be cleared before the
    // next engine is made.
    stack->failSends.reset();
    stack->refuseSends.reset();
    stack->failSave.reset();
    // Undoes the case that removes the deriver; without this a case added after it would fail for
    // the wrong reason.
    setMeshSecureKeyDeriver([](std::uint16_t) { return kFakeKey; });
    // The setup may change the hub before the engine is made.
    auto probe = SimulatedMeshNode::make(*bt.get(), "probe", {}, {});
    c.setup(hub, *probe, *stack.get(), *delegate);
    auto engine = makeEngine(c.composition, c.type);
    // Repeats the setup on the node that makeEngine has just created, before the bearer opens and
    // the settings start to matter.
    c.setup(hub, *node, *stack.get(), *delegate);
    provisionAndReconnect(engine);
    // Covers the longest path: an unaccepted key is sent at 0, 2 and 4 s and the step ends at 6 s.
    // Shorter paths have finished by then.
    queue->advance(6s);
    ASSERT_FALSE(delegate->events.empty());
    EXPECT_EQ(delegate->events.back(), c.outcome);
    // Counts finishes, whether done or error, so an error followed by a late "done" fails even if
    // the last event looks right.
    EXPECT_EQ(std::count_if(delegate->events.begin(), delegate->events.end(),
                            [](const std::string& e) { return e != "device info"; }),
              1);
    c.check(*node);
    if (c.outcome.starts_with("error lost")) {
      EXPECT_EQ(delegate->error->errorCode(), KVXErrorCode::meshNodeDisconnected);
    }
    if (c.outcome.ends_with("not supported")) {
      EXPECT_EQ(delegate->error->errorCode(), KVXErrorCode::bleDeviceUnSupportForAdd);
    }
  }
}

// Pins down the timing of a silent node: sends at 0, 2 and 4 s, then the end at 6 s and not a
// millisecond sooner.
TEST_F(MeshEngineTest, UnansweredSecureKeyFinishesAtTheThirdTimer) {
  auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  node->secureKeyReply = SimulatedMeshNode::SecureKeyReply::none;
  provisionAndReconnect(engine);
  EXPECT_EQ(node->secureKeys, 1);
  queue->advance(2s);
  queue->advance(2s);
  EXPECT_EQ(node->secureKeys, 3);
  queue->advance(1999ms);
  // The one event is the request for device information, so the add has not yet finished at 5.999
  // s.
  EXPECT_TRUE(delegate->events.size() == 1u);
  queue->advance(1ms);
  EXPECT_EQ(delegate->events.back(), "done");
}

TEST_F(MeshEngineTest, RepliesFromOtherSourcesAreIgnored) {
  auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  engine->openBearer();
  queue->runReady();
  queue->advance(3s);  // the composition get is out; its answer is in
  const auto before = engine->status;
  const auto ttl = *mesh::encodeAccessMessage(mesh::defaultTtlStatus(5));
  // A well-formed status, addressed to the provisioner (0x2710 is 10000) but sent from 0x0777
  // instead of the node's address 5. Accepting it would let another node move the chain forward.
  engine->messageReceived(ttl, 0x0777, 0x2710);
  EXPECT_EQ(engine->status, before);
}

TEST_F(MeshEngineTest, HubKeysAndAddresses) {
  // Keys: dashes ignored, names and indexes by position, a refused key skipped.
  stack->refusedAppKeyIndexes = {1};
  auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  auto manager = stack->managers().back();
  EXPECT_EQ(manager->storageFile, "MeshNetwork.json");
  EXPECT_EQ(manager->networkName, "Mesh Network");
  EXPECT_EQ(manager->provisionerName, "MobileApp");
  EXPECT_EQ(manager->provisionerAddress, 10000);
  ASSERT_EQ(manager->networkKeys.size(), 1u);
  EXPECT_EQ(manager->networkKeys[0].name, "Network key");
  EXPECT_EQ(Bytes(manager->networkKeys[0].key.begin(), manager->networkKeys[0].key.end()), key(0xEE));
  ASSERT_EQ(manager->appKeys.size(), 4u);
  // Slot 1 of the accepted keys holds index 2: keys behind the refused one keep the index of their
  // place in the hub's list and are not renumbered.
  EXPECT_EQ(manager->appKeys[1].index, 2);
  EXPECT_EQ(manager->appKeys[1].name, "App key 2");
  EXPECT_EQ(manager->timing->acknowledgmentMessageTimeout, 40.0);
  EXPECT_EQ(platform::keyValueStore()->string("connectionMode"), "false");
  stack->refusedAppKeyIndexes.clear();

  // No address of the provisioner's own (none could be kept): not available,
  // so nothing is sent as another.
  stack->refuseProvisionerAddress = true;
  engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  EXPECT_FALSE(engine->networkAvailable);
  EXPECT_FALSE(engine->meshNetworkManager);
  stack->refuseProvisionerAddress = false;

  // No bleMesh: not available, nothing opened.
  hub.extraInfo->bleMesh.reset();
  engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  EXPECT_FALSE(engine->networkAvailable);
  EXPECT_FALSE(engine->meshNetworkManager);

  // An address the stack calls invalid; one that no field can carry.
  for (auto [address, text] : {std::pair<std::int64_t, std::string>{5, "Invalid unicast address 5"},
                               std::pair<std::int64_t, std::string>{70000, "Invalid unicast address 70000"}}) {
    // The bleMesh block was removed just above, so the hub must be rebuilt before an engine can
    // have a network again.
    SetUp();
    stack->invalidAddresses = {5};
    // 5 is refused because the stack lists it as invalid; 70000 is above 65535, the most a 16-bit
    // address can hold. Both must end in the same error code, with the full number in the text and
    // not a truncated one.
    hub.meshStatus->nextAddress = address;
    delegate = std::make_shared<ScriptedDelegate>();
    engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
    engine->openBearer();
    queue->runReady();
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->description(), text);
    EXPECT_EQ(delegate->error->errorCode(), KVXErrorCode::meshInvalidUnicastAddress);
    EXPECT_FALSE(node->address);
  }
  stack->invalidAddresses.clear();

  // No mesh stack: not available, no bearer.
  platform::mesh::setMeshStackBackend(nullptr);
  engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  EXPECT_FALSE(engine->networkAvailable);
  EXPECT_FALSE(engine->bearer);
  // Puts the library backend back and then the simulated stack on top, so that the engine below
  // runs on the simulation again.
  platform::mesh::setMeshStackBackend([] { return platform::mesh::makeLibraryMeshStack(); });
  platform::mesh::setMeshStack(stack.get());

  // No nextAddress: the stack's choice.
  hub.meshStatus->nextAddress.reset();
  delegate = std::make_shared<ScriptedDelegate>();
  engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  engine->openBearer();
  queue->runReady();
  EXPECT_EQ(node->address, 1);
}

// A hub network key that does not fit its 16 bytes makes no network: the
// engine is not available, and once its delegate is set, making the network
// again reports "createMeshNetwork failed" to it, once.
TEST_F(MeshEngineTest, AHubNetworkKeyThatDoesNotFitMakesNoNetwork) {
  const std::string sixteen = bytesToHexString(key(0xEE));
  struct Case {
    const char* name;
    std::string networkKey;
    bool available;
  };
  // Two hex digits make a byte, so cutting two from the 32 gives 15 bytes and adding two gives 17.
  // The last row keeps the right length but starts with non-hex digits, so a length check alone
  // would let it through.
  const Case cases[] = {
      {"16 bytes", sixteen, true},
      {"15 bytes", sixteen.substr(2), false},
      {"17 bytes", sixteen + "ee", false},
      {"not hex", "zz" + sixteen.substr(2), false},
  };
  const auto savedHub = hub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub = savedHub;
    hub.extraInfo->bleMesh->networkKeys = std::vector<std::string>{c.networkKey};
    delegate = std::make_shared<ScriptedDelegate>();
    auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
    EXPECT_EQ(engine->networkAvailable, c.available);
    EXPECT_EQ(engine->meshNetworkManager != nullptr, c.available);
    // The attempt inside makeEngine had no delegate to tell, so this one produces the single
    // error. With a good key, the repeat must leave the network available and report nothing.
    engine->createMeshNetwork(hub);
    queue->runReady();
    EXPECT_EQ(engine->networkAvailable, c.available);
    EXPECT_EQ(delegate->events,
              c.available ? std::vector<std::string>{} : std::vector<std::string>{"error createMeshNetwork failed"});
  }
}

TEST_F(MeshEngineTest, ReopensAreCappedAndLocateIdentifiesOnly) {
  auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  // Makes every connection attempt fail. The one error, after the queue has run dry, shows that
  // the engine gives up instead of reopening forever.
  node->peripheral()->connectable = false;
  engine->openBearer();
  queue->runReady();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"error An error occurred, please try again later"}));

  delegate = std::make_shared<ScriptedDelegate>();
  int started = 0, closed = 0;
  engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb, KVXMeshEngineAction::LocateDevice);
  engine->didStartedLocatingDeviceHandler = [&] { ++started; };
  engine->didClosedBearerHandler = [&] { ++closed; };
  engine->openBearer();
  queue->runReady();
  EXPECT_EQ(started, 1);
  // The locate was started on a fresh, connectable node, yet the node still has no address: it was
  // identified without being provisioned.
  EXPECT_FALSE(node->address);
  node->peripheral()->disconnect();
  queue->runReady();
  EXPECT_EQ(closed, 1);
  // A locate speaks through its two handlers; a delegate event would look to the app like the
  // result of an add.
  EXPECT_TRUE(delegate->events.empty());
}

// A locate ends once, when its light's PB-GATT link closes. A store that
// takes no writes leaves the engine's connection looking for proxies of the
// network on its own: the link it then takes to another node is not the
// locate's, and its drop ends nothing.
TEST_F(MeshEngineTest, ALocateEndsOnceThoughALinkTakenAfterItDrops) {
  // Reads find nothing and writes fail, so a setting the engine saves cannot be read back later.
  struct FullStore final : platform::KeyValueStore {
    std::optional<std::string> string(std::string_view) override { return std::nullopt; }
    bool setString(std::string_view, std::optional<std::string>) override { return false; }
  };
  test::ScopedKeyValueStore full{std::make_shared<FullStore>()};
  int started = 0, closed = 0;
  auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb, KVXMeshEngineAction::LocateDevice);
  engine->didStartedLocatingDeviceHandler = [&] { ++started; };
  engine->didClosedBearerHandler = [&] { ++closed; };
  engine->openBearer();
  queue->runReady();
  ASSERT_EQ(started, 1);
  node->peripheral()->disconnect();
  queue->runReady();
  ASSERT_EQ(closed, 1);

  // A separate node with its own peripheral, so its link can be dropped independently of the
  // located light.
  auto proxy = SimulatedMeshNode::make(*bt.get(), "proxy", {0x43}, kLight);
  platform::ble::Advertisement ad;
  ad.serviceUuids = {"1828"};
  // Mesh Proxy service data of the Network ID kind: type byte 00 followed by the identifier of the
  // engine's own network. With another identifier the connection would not take the node for a
  // proxy of this network.
  Bytes networkId{0x00};
  const auto id = std::dynamic_pointer_cast<test::SimulatedNetworkManager>(engine->meshNetworkManager)->networkId();
  networkId.insert(networkId.end(), id.begin(), id.end());
  ad.serviceData = {{"1828", networkId}};
  bt->advertise(proxy->peripheral(), ad, -50);
  queue->runReady();
  // Guards the test's point: if the link had not been taken, the drop below would prove nothing.
  ASSERT_TRUE(engine->connection->isOpen());
  proxy->peripheral()->disconnect();
  queue->runReady();
  ASSERT_FALSE(engine->connection->isOpen());  // the drop was heard
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(MeshEngineTest, PauseHoldsAndCancelWhilePausedResets) {
  delegate->answerDeviceInfo = false;
  auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
  provisionAndReconnect(engine);
  ASSERT_TRUE(delegate->pending);
  // Pause while the app is asked for the device information.
  engine->backupStatus = engine->status;
  engine->status = KVAddDeviceStatus::STOP;
  const auto sent = node->pdus.size();
  delegate->pending(0xC15C);
  queue->runReady();
  EXPECT_EQ(node->pdus.size(), sent);  // nothing goes out while paused
  // The answer is not lost during the pause: the step it leads to is kept in backupStatus while
  // sending is held back.
  EXPECT_EQ(engine->backupStatus, KVAddDeviceStatus::PRODUCTCONFIG);

  // Cancel while paused: Config Node Reset, then the owner's handler.
  int resets = 0;
  engine->resetNode();
  // Assigning the handler after resetNode still works here because the send completes when the
  // queue runs.
  engine->didSendResetNodeMessage = [&] { ++resets; };
  queue->runReady();
  EXPECT_EQ(node->accessLog().back(), (Bytes{0x80, 0x49}));
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(node->wasReset);
  // The reset also removes the node from the provisioner's network, so address 5 no longer
  // resolves.
  EXPECT_FALSE(stack->managers().back()->node(std::uint16_t{5}));
}

TEST_F(MeshEngineTest, ACancelWhoseResetCannotGoOutStillEndsOnce) {
  // The cancel's reset fails after it left (the link went meanwhile) or is
  // refused at once: the owner still hears once that the reset is over.
  struct Case {
    const char* name;
    void (*fault)(test::SimulatedMeshStack&);
    bool reachesNode;
  };
  const Case cases[] = {
      {"fails after it left", [](test::SimulatedMeshStack& s) { s.failSends = "lost"; }, true},
      {"refused", [](test::SimulatedMeshStack& s) { s.refuseSends = "refused"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<ScriptedDelegate>();
    delegate->answerDeviceInfo = false;
    // The previous case's setting would break this engine's own provisioning, so it is cleared
    // first and the new one applied once the add is paused.
    stack->failSends.reset();
    stack->refuseSends.reset();
    auto engine = makeEngine(kLight, KVXProductType::BM_Light_Bulb);
    provisionAndReconnect(engine);
    ASSERT_TRUE(delegate->pending);
    engine->backupStatus = engine->status;
    engine->status = KVAddDeviceStatus::STOP;
    c.fault(*stack.get());
    int resets = 0;
    // Set before resetNode, unlike in the previous test, because a refused send may be reported at
    // once.
    engine->didSendResetNodeMessage = [&] { ++resets; };
    engine->resetNode();
    queue->runReady();
    EXPECT_EQ(resets, 1);
    // A send that fails after leaving has still reset the node, while a refused one has not; the
    // owner hears the same single callback in both cases.
    EXPECT_EQ(node->wasReset, c.reachesNode);
  }
  stack->failSends.reset();
  stack->refuseSends.reset();
}

}  // namespace
