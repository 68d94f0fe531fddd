// The simulated mesh stack and node the mesh tests run on: provisioning over
// PB-GATT with the stack's verdicts, configuration messages through a proxy
// bearer in segmented GATT writes, the node's checks and its PDU log, and the
// knobs that make things fail.
#include "support/simulated_mesh.h"

#include <gtest/gtest.h>

#include "support/manual_scheduler.h"
#include "support/mesh_light_add.h"
#include "support/result_text.h"

namespace {

using dizodi::test::errorText;

using namespace dizodi;
using test::SimulatedMeshNode;
using Bytes = std::vector<std::uint8_t>;
namespace pmesh = platform::mesh;

// With no app key index the message goes under the destination's device key, so a send to an
// address no node holds ends in "Device key not found". With no TTL the manager fills in its
// default, which the node's log later shows as 5.
pmesh::OutgoingMessage out(Bytes access, std::uint16_t to, std::optional<std::uint16_t> appKey = std::nullopt,
                           std::optional<std::uint8_t> ttl = std::nullopt) {
  pmesh::OutgoingMessage m;
  m.accessPayload = std::move(access);
  m.destination = to;
  m.appKeyIndex = appKey;
  m.ttl = ttl;
  return m;
}

// One object serves as delegate for both bearers, the provisioning manager and the network
// manager, so `events` keeps their callbacks in one common order. Access payloads go to `received`
// instead, which lets a test clear or count one list without touching the other.
struct Recorder : pmesh::BearerDelegate, pmesh::ProvisioningDelegate, pmesh::NetworkDelegate {
  std::vector<std::string> events;
  std::vector<std::pair<Bytes, std::uint16_t>> received;
  void bearerDidOpen(pmesh::Bearer&) override { events.push_back("open"); }
  // A close without an error is recorded as "close -", so a clean close and a lost link give
  // different strings.
  void bearerDidClose(pmesh::Bearer&, const std::optional<std::string>& e) override {
    events.push_back("close " + e.value_or("-"));
  }
  // The state is written as its enumerator's number, so expected strings such as "state 5 ..."
  // depend on the order of ProvisioningState.
  void provisioningStateChanged(pmesh::ProvisioningState s, const std::optional<std::string>& e) override {
    events.push_back("state " + std::to_string(static_cast<int>(s)) + (e ? " " + *e : ""));
  }
  void messageReceived(const Bytes& access, std::uint16_t source, std::uint16_t) override {
    received.emplace_back(access, source);
  }
  void didSendMessage(pmesh::MessageHandle h, const pmesh::OutgoingMessage&) override {
    events.push_back("sent " + std::to_string(h));
  }
  void failedToSendMessage(pmesh::MessageHandle h, const pmesh::OutgoingMessage&, const std::string& e) override {
    events.push_back("failed " + std::to_string(h) + " " + e);
  }
};

class SimulatedMeshTest : public ::testing::Test {
 protected:
  // The network has to exist before an address or keys can be put into it. Key indexes 0 and 2 are
  // both known to the manager, which later allows binding a key that the manager has but the node
  // does not. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    node = SimulatedMeshNode::make(*bt.get(), "node-1", uuid, test::mesh_light::composition());
    manager = std::dynamic_pointer_cast<test::SimulatedNetworkManager>(stack->makeNetworkManager("MeshNetwork.json"));
    manager->createNetwork("Mesh Network", "MobileApp");
    ASSERT_TRUE(manager->assignProvisionerAddress(0x2710).ok());
    ASSERT_TRUE(manager->addApplicationKey(pmesh::Key{0xA0}, 0, "App key 0").ok());
    ASSERT_TRUE(manager->addApplicationKey(pmesh::Key{0xA2}, 2, "App key 2").ok());
    manager->setDelegate(recorder);
  }

  // Provisions the node at `address` (or the stack's choice); returns the
  // provisioning manager.
  std::shared_ptr<pmesh::ProvisioningManager> provision(std::optional<std::uint16_t> address) {
    // Works on whatever `node` currently points to, so a test that wants another device replaces
    // that field before calling.
    auto device = pmesh::UnprovisionedDevice::fromAdvertisement(node->unprovisionedAdvertisement());
    pbGatt = stack->makePbGattBearer(node->peripheral());
    pbGatt->setDelegate(recorder);
    auto pm = manager->provisioningManager(*device, pbGatt);
    // The delegates are set before open() so that no early event is missed.
    pm->setDelegate(recorder);
    pbGatt->open();
    // The queue is manual: what open() and identify() start is only carried out when runReady() is
    // called, so each step is drained before its result is checked.
    queue->runReady();
    EXPECT_TRUE(pbGatt->isOpen());
    EXPECT_TRUE(pm->identify(5).ok());
    queue->runReady();
    // Without an address the manager keeps the one the stack chose.
    if (address) pm->setUnicastAddress(address);
    // Provisioning starts only when both verdicts are true. Otherwise the manager is returned as
    // it stands, so a test can read the verdict and try further addresses on it.
    if (pm->isDeviceSupported() == true && pm->isUnicastAddressValid() == true) {
      EXPECT_TRUE(pm->provisionWithoutOob().ok());
      queue->runReady();
    }
    return pm;
  }

  // Links the two directions before opening: the proxy hands incoming data to the manager, and the
  // manager transmits through the proxy. The node must already be provisioned for its replies to
  // be of use. A failed ASSERT leaves only this helper, not the calling test.
  void connectProxy() {
    proxy = stack->makeProxyBearer(node->peripheral());
    proxy->setDelegate(recorder);
    proxy->setDataDelegate(manager);
    manager->setTransmitter(proxy);
    proxy->open();
    queue->runReady();
    ASSERT_TRUE(proxy->isOpen());
  }

  // Members are destroyed in reverse order, so the bearers, manager and node references are
  // released before the stack, the adapter and finally the queue. Keep these three first.
  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  test::SimulatedMeshStack::Scoped stack;
  std::array<std::uint8_t, 16> uuid{0x01, 0x02, 0x03};
  std::shared_ptr<SimulatedMeshNode> node;
  std::shared_ptr<test::SimulatedNetworkManager> manager;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<pmesh::GattBearer> pbGatt;
  std::shared_ptr<pmesh::GattBearer> proxy;
};

TEST_F(SimulatedMeshTest, ProvisionsAtTheGivenAddressThenConfiguresThroughTheProxy) {
  auto pm = provision(0x0005);
  EXPECT_EQ(pm->state(), pmesh::ProvisioningState::complete);
  EXPECT_EQ(pm->capabilities()->numberOfElements, 1);
  ASSERT_TRUE(manager->node(uuid));
  EXPECT_EQ(manager->node(uuid)->unicastAddress, 0x0005);
  // Provisioning alone does not deliver the composition; the flag turns true further down, once
  // the node's answer to the Composition Data Get has come in.
  EXPECT_FALSE(manager->node(uuid)->compositionDataReceived);
  EXPECT_EQ(node->address, 0x0005);

  connectProxy();
  const auto get = *mesh::encodeAccessMessage(mesh::compositionDataGet(0));
  // An ok result means only that the send was accepted. Both messages wait here until runReady(),
  // and the node must log them in the order they were sent.
  const auto result = manager->send(out(get, 0x0005, std::nullopt, 6));
  ASSERT_TRUE(result.ok());
  const auto key = *mesh::appKeyAdd(0, 2, pmesh::Key{0xA2});
  ASSERT_TRUE(manager->send(out(*mesh::encodeAccessMessage(key), 0x0005)).ok());
  queue->runReady();

  // The node logged both (the AppKey Add needed several writes) and answered.
  ASSERT_EQ(node->pdus.size(), 2u);
  // The explicit TTL reaches the node unchanged, while the second message, sent without one, shows
  // the default of 5.
  EXPECT_EQ(node->pdus[0].ttl, 6);
  EXPECT_EQ(node->pdus[0].src, 0x2710);
  EXPECT_EQ(node->accessLog()[0], (Bytes{0x80, 0x08, 0x00}));
  EXPECT_EQ(node->pdus[1].ttl, 5);
  EXPECT_EQ(node->accessLog()[1], *mesh::encodeAccessMessage(key));
  EXPECT_EQ(node->appKeys, (std::set<std::uint16_t>{2}));
  ASSERT_EQ(recorder->received.size(), 2u);
  EXPECT_EQ(recorder->received[0].second, 0x0005);
  // An AppKey Status: opcode 80 03, status 00, then two 12-bit key indexes packed into three
  // bytes. Net key 0 and app key 2 give 00, then 0x20 (the low four bits of 2 in the upper half),
  // then 00.
  EXPECT_EQ(recorder->received[1].first, (Bytes{0x80, 0x03, 0x00, 0x00, 0x20, 0x00}));
  EXPECT_TRUE(manager->node(uuid)->compositionDataReceived);
  ASSERT_EQ(manager->node(uuid)->elements.size(), 1u);
  EXPECT_EQ(manager->node(uuid)->elements[0].models.size(), 3u);

  // A bind of a key the node never got, and of a model it does not have.
  const auto bind = [&](std::uint16_t keyIndex, mesh::ModelId model) {
    (void)manager->send(out(*mesh::encodeAccessMessage(*mesh::modelAppBind(0x0005, keyIndex, model)), 0x0005));
    // The reply exists only after the queue has run; without this, back() would still be the
    // previous answer and the status would be read from the wrong message.
    queue->runReady();
    return mesh::decodeModelAppStatus(*mesh::decodeAccessMessage(recorder->received.back().first))->status;
  };
  // Key 0 is in the manager but only key 2 was added to the node, hence status 0x03. The next line
  // uses the right key with a missing model and gets 0x02; the last is a vendor model, given with
  // its company id, and succeeds.
  EXPECT_EQ(bind(0, {0x1000, {}}), 0x03);
  EXPECT_EQ(bind(2, {0x1001, {}}), 0x02);
  EXPECT_EQ(bind(2, {0x0001, 0x0211}), 0x00);
  // Only the successful bind is stored; the two refused ones leave no trace.
  EXPECT_EQ(node->boundModels.size(), 1u);

  // The secure key: accepted, rejected, unanswered.
  const auto secure = *mesh::encodeAccessMessage(RuntimeVendorMessage::secureKey(0x0211, {}).accessMessage());
  // Each answer starts with the three-byte vendor opcode, E1 followed by company 0x0211 in
  // little-endian order. The last byte is 01 for accept and 02 for reject; an empty entry stands
  // for no reply at all.
  for (auto [reply, answer] :
       {std::pair{SimulatedMeshNode::SecureKeyReply::accept, Bytes{0xE1, 0x11, 0x02, 0x00, 0x01}},
        std::pair{SimulatedMeshNode::SecureKeyReply::reject, Bytes{0xE1, 0x11, 0x02, 0x00, 0x02}},
        std::pair{SimulatedMeshNode::SecureKeyReply::none, Bytes{}}}) {
    node->secureKeyReply = reply;
    recorder->received.clear();
    ASSERT_TRUE(manager->send(out(secure, 0x0005, 0)).ok());
    queue->runReady();
    if (answer.empty()) {
      EXPECT_TRUE(recorder->received.empty());
    } else {
      ASSERT_EQ(recorder->received.size(), 1u);
      EXPECT_EQ(recorder->received[0].first, answer);
    }
  }
  // The node counts every key it receives, including the one it left unanswered.
  EXPECT_EQ(node->secureKeys, 3);
}

TEST_F(SimulatedMeshTest, VerdictsAndFailures) {
  // The stack's own choice of address: the first free one.
  {
    auto pm = provision(std::nullopt);
    EXPECT_EQ(pm->state(), pmesh::ProvisioningState::complete);
    EXPECT_EQ(node->address, 0x0001);
  }
  // An address the stack calls invalid, and one already taken.
  stack->invalidAddresses = {5};
  auto other = SimulatedMeshNode::make(*bt.get(), "node-2", {0x09}, test::mesh_light::composition());
  node = other;
  uuid = {0x09};
  {
    // Address 5 is on the invalid list, so the helper returns without provisioning and the same
    // manager can be tried with other addresses. Address 1 fails for a different reason, as the
    // first node holds it; 2 is free.
    auto pm = provision(5);
    EXPECT_EQ(pm->isUnicastAddressValid(), false);
    pm->setUnicastAddress(1);
    EXPECT_EQ(pm->isUnicastAddressValid(), false);
    EXPECT_FALSE(pm->provisionWithoutOob().ok());
    pm->setUnicastAddress(2);
    EXPECT_EQ(pm->isUnicastAddressValid(), true);
  }
  // An unsupported device; a device that fails provisioning.
  node = SimulatedMeshNode::make(*bt.get(), "node-3", {0x0A}, test::mesh_light::composition());
  node->supported = false;
  EXPECT_EQ(provision(7)->isDeviceSupported(), false);
  node = SimulatedMeshNode::make(*bt.get(), "node-4", {0x0B}, test::mesh_light::composition());
  node->failProvisioning = true;
  recorder->events.clear();
  {
    auto pm = provision(8);
    EXPECT_EQ(pm->state(), pmesh::ProvisioningState::failed);
    // The number is that of ProvisioningState::failed, and the error text follows it.
    EXPECT_EQ(recorder->events.back(), "state 5 Provisioning failed with error 3");
  }

  // Sends: refused at once, or failing after they left; a dropped bearer.
  node = SimulatedMeshNode::make(*bt.get(), "node-5", {0x0C}, test::mesh_light::composition());
  uuid = {0x0C};
  provision(9);
  connectProxy();
  const auto get = *mesh::encodeAccessMessage(mesh::defaultTtlGet());
  // The two knobs fail at different moments. This one makes send() itself return the error, so
  // there is no handle to wait for.
  stack->refuseSends = "refused";
  EXPECT_EQ(errorText(manager->send(out(get, 9))), "refused");
  stack->refuseSends.reset();
  stack->failSends = "lost";
  const auto handle = manager->send(out(get, 9));
  ASSERT_TRUE(handle.ok());
  // Cleared after the send and before the queue runs, so the exact comparison below proves that
  // the failure arrives later, carries the same handle and comes without a "sent" event.
  recorder->events.clear();
  queue->runReady();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"failed " + std::to_string(handle.value()) + " lost"}));
  stack->failSends.reset();
  EXPECT_EQ(errorText(manager->send(out(get, 0x0077))), "Device key not found");

  node->peripheral()->disconnect();
  queue->runReady();
  EXPECT_FALSE(proxy->isOpen());
  EXPECT_EQ(recorder->events.back(), "close link lost");
  EXPECT_EQ(errorText(proxy->send(get, pmesh::PduType::networkPdu)), "The bearer is closed");
  // The same closed bearer gives another error here, which shows that the PDU type is checked
  // before the open state.
  EXPECT_EQ(errorText(proxy->send(get, pmesh::PduType::provisioningPdu)), "Unsupported PDU type");

  stack->failSave = "disk full";
  EXPECT_EQ(errorText(manager->save()), "disk full");
}

TEST(SimulatedMeshPduTest, ProxySegmentsJoinBack) {
  // One header byte per 20-byte segment leaves 19 for data, so 45 bytes split into 19 + 19 + 7.
  // The top two bits of the header mark first (0x40), continuation (0x80) and last (0xC0); the low
  // six hold the PDU type, 0 for a network PDU.
  const Bytes pdu(45, 0x5A);
  const auto segments = test::proxySegments(pdu, pmesh::PduType::networkPdu, 20);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0][0], 0x40);
  EXPECT_EQ(segments[1][0], 0x80);
  EXPECT_EQ(segments[2][0], 0xC0);
  test::ProxyReassembler joiner;
  EXPECT_FALSE(joiner.add(segments[1]));  // a continuation without a start
  EXPECT_FALSE(joiner.add(segments[0]));
  // The stray continuation fed in earlier must have been dropped, or the joined PDU would be
  // longer than the original.
  EXPECT_FALSE(joiner.add(segments[1]));
  const auto whole = joiner.add(segments[2]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, pdu);
  EXPECT_EQ(whole->second, pmesh::PduType::networkPdu);
}

}  // namespace
