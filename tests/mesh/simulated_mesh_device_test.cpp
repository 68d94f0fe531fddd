// The simulated mesh device, driven by the stack's own client-side pieces
// (provisioning initiator, transport, Proxy SAR) over the simulated adapter:
// a provisioning run ending with one device key on both sides, a
// configuration exchange, the proxy filter and every knob's effect.
#include "support/simulated_mesh_device.h"

#include <gtest/gtest.h>

#include "dizodi/mesh/internal/net/beacon.h"
#include "dizodi/mesh/internal/net/lower_transport.h"
#include "dizodi/mesh/internal/net/transport.h"
#include "dizodi/mesh/internal/prov/prov_initiator.h"

#include "mesh/mesh_hex.h"
#include "support/manual_scheduler.h"
#include "support/mesh_light_add.h"

namespace {

using namespace dizodi;
using namespace std::chrono_literals;
namespace net = mesh::net;
namespace prov = mesh::prov;
namespace pble = platform::ble;
using test::SimulatedMeshDevice;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kClient = 0x2710;
constexpr std::uint16_t kNode = 0x0005;
// A transport verdict: the message left (and was acknowledged when segmented).
const std::optional<std::optional<net::TransportError>> kSent{std::in_place};

mesh::crypto::Key filled(std::uint8_t value) {
  mesh::crypto::Key key;
  key.fill(value);
  return key;
}

// The NetKey and IV index equal those of the sample network in mesh_sample_network.h. Each call
// returns a fresh copy, so a test can alter one field, as the node of another network does,
// without touching what the others compare against.
prov::ProvisioningData provisioningData() {
  prov::ProvisioningData d;
  d.netKey =
      mesh::crypto::Key{0x7D, 0xD7, 0x36, 0x4C, 0xD8, 0x42, 0xAD, 0x18, 0xC1, 0x7C, 0x2B, 0x82, 0x0C, 0x84, 0xC3, 0xD6};
  d.keyIndex = 0;
  d.ivIndex = 0x12345678;
  d.unicastAddress = kNode;
  return d;
}

// The client's side of the GATT link: connects, switches notifications on and
// moves whole proxy messages both ways with Proxy SAR at the link's length.
class Link : public pble::CentralDelegate, public pble::PeripheralDelegate {
 public:
  // Receive whole reassembled messages, one handler per service. An empty handler drops its
  // messages.
  std::function<void(net::ProxyMessage)> provisioning;
  std::function<void(net::ProxyMessage)> proxy;
  // Each notification as it came, before reassembly, so tests can check the sizes and the
  // segmentation bits.
  std::vector<std::pair<std::string, Bytes>> notifications;
  bool disconnected = false;

  // Both delegates are taken from self_, so the link must come from make(); otherwise lock()
  // yields null and no callback arrives. Notifications go on last, once the delegate is in place
  // to hear the first of them.
  void open(const std::shared_ptr<test::SimulatedPeripheral>& device, const std::string& notify) {
    peripheral_ = device;
    central_ = platform::bluetoothAdapter()->makeCentral();
    central_->setDelegate(self_.lock());
    central_->connect(device);
    device->setDelegate(self_.lock());
    device->setNotifyValue(true, notify);
  }
  void close() { central_->cancelPeripheralConnection(peripheral_); }
  // Cuts the message to the link's current write length, 20 bytes at MTU 23, with one header byte
  // in each write. A message that fits goes as a single complete write.
  void write(const std::string& characteristic, net::ProxyMessageType type, const Bytes& data) {
    const auto writes =
        net::segmentProxyMessage({type, data}, peripheral_->maximumWriteValueLength(pble::WriteType::withoutResponse));
    for (const auto& w : *writes) peripheral_->writeValue(w, characteristic, pble::WriteType::withoutResponse);
  }

  void didDisconnect(const std::shared_ptr<pble::Peripheral>&, const std::optional<std::string>&) override {
    disconnected = true;
  }
  void didUpdateValue(pble::Peripheral&, const std::string& characteristic, const Bytes& value) override {
    notifications.emplace_back(characteristic, value);
    (characteristic == "2ADC" ? provisioningIn_ : proxyIn_).receive(value);
  }

  static std::shared_ptr<Link> make() {
    auto link = std::make_shared<Link>();
    link->self_ = link;
    return link;
  }

 private:
  // Weak, because a shared pointer to itself would keep the link alive for good.
  std::weak_ptr<Link> self_;
  std::shared_ptr<pble::Central> central_;
  std::shared_ptr<test::SimulatedPeripheral> peripheral_;
  net::ProxyReassembler provisioningIn_{platform::libraryQueue(), [this](net::ProxyMessage m) {
                                          if (provisioning) provisioning(std::move(m));
                                        }};
  net::ProxyReassembler proxyIn_{platform::libraryQueue(), [this](net::ProxyMessage m) {
                                   if (proxy) proxy(std::move(m));
                                 }};
};

class SimulatedMeshDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = SimulatedMeshDevice::make(*bt.get(), "node-1", uuid, test::mesh_light::composition());
  }

  // What the provisioner reported. Failures are a list rather than a single value, so that a
  // second report for the same run is caught.
  struct Outcome {
    std::optional<mesh::crypto::Key> deviceKey;
    std::vector<std::pair<prov::ProvisioningError, std::optional<prov::FailureCode>>> failures;
    std::optional<prov::Capabilities> capabilities;
  };

  // Starts a provisioning run over PB-GATT; the test pumps the queue.
  void startProvisioning(prov::ProvisioningInitiator::Mode mode = prov::ProvisioningInitiator::Mode::provision) {
    pbGatt = Link::make();
    pbGatt->open(device->peripheral(), "2ADC");
    prov::ProvisioningInitiator::Callbacks callbacks;
    callbacks.send = [this](const dizodi::Bytes& pdu) {
      pbGatt->write("2ADB", net::ProxyMessageType::provisioningPdu, pdu);
    };
    callbacks.capabilities = [this, mode](const prov::Capabilities& caps) {
      outcome.capabilities = caps;
      if (mode == prov::ProvisioningInitiator::Mode::provision) initiator->provision(provisioningData());
    };
    callbacks.complete = [this](const mesh::crypto::Key& key) { outcome.deviceKey = key; };
    callbacks.failed = [this](prov::ProvisioningError e, std::optional<prov::FailureCode> code) {
      outcome.failures.emplace_back(e, code);
    };
    // The 5 travels as the second byte of the Invite, as the locate test checks. Replacing the
    // initiator also destroys the one of an earlier run.
    initiator = std::make_unique<prov::ProvisioningInitiator>(queue.get(), mode, 5, callbacks);
    pbGatt->provisioning = [this](const net::ProxyMessage& m) { initiator->receive(m.data); };
    initiator->start();
  }

  // Runs provisioning to the end and frees the PB-GATT link, pumping once more so that the
  // disconnect has happened before a proxy client connects. connectProxy() needs the device key
  // this leaves in outcome.
  void provision() {
    startProvisioning();
    queue->runReady();
    ASSERT_TRUE(outcome.deviceKey);
    pbGatt->close();
    queue->runReady();
  }

  // Connects a proxy client with its own transport at kClient.
  void connectProxy() {
    proxy = Link::make();
    keys = net::NetworkKeys::derive(provisioningData().netKey);
    net::MeshTransport::Callbacks callbacks;
    // Sequence numbers come from the fixture, not the transport, so they keep rising over
    // reconnects and the device does not take a new client's messages for replays.
    callbacks.nextSequence = [this] { return std::optional<std::uint32_t>(clientSeq++); };
    callbacks.sendNetworkPdu = [this](const dizodi::Bytes& pdu) {
      // Kept for the replay test. For a segmented message this is the last segment written.
      lastNetworkPdu = pdu;
      proxy->write("2ADD", net::ProxyMessageType::networkPdu, pdu);
    };
    callbacks.accessReceived = [this](const net::AccessMessage& m) { received.push_back(m); };
    client = std::make_unique<net::MeshTransport>(queue.get(), keys, kClient, net::TransportTiming{}, callbacks);
    client->setDeviceKey(kNode, *outcome.deviceKey);
    // The same value that the tests install with appKeyAdd(0, 0, filled(0xA0)); both sides need it
    // to read messages sent under application key 0.
    client->setAppKey(0, filled(0xA0));
    proxy->proxy = [this](const net::ProxyMessage& m) {
      if (m.type == net::ProxyMessageType::meshBeacon) {
        // The IV index is set from a beacon that verifies under the network keys, and from nowhere
        // else here. Without one the transport answers noIvIndex.
        if (auto b = net::verifySecureBeacon(keys, m.data)) {
          beacons.push_back(*b);
          client->setIvIndex(b->ivIndex, b->ivUpdate);
        }
      } else if (m.type == net::ProxyMessageType::networkPdu) {
        client->receive(m.data);
      } else if (m.type == net::ProxyMessageType::proxyConfiguration) {
        // Opened with the provisioned IV index rather than the beacon's, so filter statuses can be
        // read even when no beacon has come.
        if (auto c = net::openProxyConfig(keys, provisioningData().ivIndex, m.data)) filterStatuses.push_back(*c);
      }
    };
    // Opened last, because the device sends its beacon as soon as the proxy client is there and
    // the handler must be ready for it.
    proxy->open(device->peripheral(), "2ADE");
    queue->runReady();
  }

  // Sends an access message under the device key (or an application key) and
  // pumps; the transport's verdict.
  std::optional<std::optional<net::TransportError>> send(const mesh::AccessMessage& m,
                                                         std::optional<std::uint16_t> appKey = std::nullopt) {
    // Two levels: the outer optional is empty while no verdict has come, the inner one is empty
    // when the message was sent, and otherwise holds the error.
    std::optional<std::optional<net::TransportError>> result;
    net::MeshTransport::Outgoing out;
    out.dst = kNode;
    out.accessPayload = *mesh::encodeAccessMessage(m);
    out.appKeyIndex = appKey;
    client->send(out, [&result](std::optional<net::TransportError> e) { result = e; });
    queue->runReady();
    // One second of queue time covers the acknowledgement and the resending of a lost segment.
    // Verdicts that take longer, such as the ten-second timeout, need their own pumping.
    queue->advance(1s);
    return result;
  }

  // Draws from the same counter as the transport, so access messages and proxy configuration from
  // kClient form one rising sequence. clientSeq - 1 is therefore the last number used.
  void sendProxyConfig(const net::ProxyConfigMessage& message) {
    const auto pdu = net::sealProxyConfig(keys, provisioningData().ivIndex, clientSeq++, kClient, message);
    proxy->write("2ADD", net::ProxyMessageType::proxyConfiguration, *pdu);
    queue->runReady();
  }

  // Members are destroyed in reverse order: the transport, links and device go before the adapter
  // and the queue they run on.
  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  std::array<std::uint8_t, 16> uuid{0x01, 0x02, 0x03};
  std::shared_ptr<SimulatedMeshDevice> device;
  std::shared_ptr<Link> pbGatt;
  std::unique_ptr<prov::ProvisioningInitiator> initiator;
  Outcome outcome;

  std::shared_ptr<Link> proxy;
  net::NetworkKeys keys;
  std::unique_ptr<net::MeshTransport> client;
  std::uint32_t clientSeq = 100;
  std::vector<net::AccessMessage> received;
  dizodi::Bytes lastNetworkPdu;
  std::vector<net::SecureBeacon> beacons;
  std::vector<net::ReceivedProxyConfig> filterStatuses;
};

TEST_F(SimulatedMeshDeviceTest, ProvisioningEndsWithOneDeviceKeyOnBothSides) {
  startProvisioning();
  queue->runReady();
  ASSERT_TRUE(outcome.deviceKey);
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(device->deviceKey(), outcome.deviceKey);
  EXPECT_EQ(device->address(), kNode);
  ASSERT_TRUE(device->provisioningData());
  EXPECT_EQ(device->provisioningData()->ivIndex, 0x12345678u);
  EXPECT_EQ(device->provisioningData()->netKey, provisioningData().netKey);
  ASSERT_TRUE(outcome.capabilities);
  EXPECT_EQ(outcome.capabilities->elements, 1);
  EXPECT_EQ(outcome.capabilities->algorithms, 0x0001);
  // Invite, Start, Public Key, Confirmation, Random, Data.
  std::vector<std::uint8_t> types;
  for (const auto& p : device->provisioningPdus) types.push_back(p[0]);
  EXPECT_EQ(types, (std::vector<std::uint8_t>{0x00, 0x02, 0x03, 0x05, 0x06, 0x07}));

  // Once provisioned it advertises its network and its identity.
  const auto networkId = device->networkIdAdvertisement();
  // The keys are derived inside this call and stored in the fixture, since connectProxy() does not
  // run here; the identity checks below use them.
  ASSERT_TRUE(networkId);
  EXPECT_TRUE(net::matchesNetworkId(keys = net::NetworkKeys::derive(provisioningData().netKey),
                                    *networkId->serviceDataFor("1828")));
  const auto identity = device->nodeIdentityAdvertisement({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(identity);
  EXPECT_TRUE(net::matchesNodeIdentity(keys, kNode, *identity->serviceDataFor("1828")));
  // The identity hash includes the unicast address, so the next address up must fail under the
  // same keys.
  EXPECT_FALSE(net::matchesNodeIdentity(keys, kNode + 1, *identity->serviceDataFor("1828")));

  // A node of another network (joined without provisioning) advertises that one.
  auto other = SimulatedMeshDevice::make(*bt.get(), "node-2", uuid, test::mesh_light::composition());
  EXPECT_FALSE(other->networkIdAdvertisement());
  prov::ProvisioningData elsewhere = provisioningData();
  elsewhere.netKey = filled(0x11);
  other->joinNetwork(elsewhere, filled(0x22));
  const auto otherId = other->networkIdAdvertisement();
  ASSERT_TRUE(otherId);
  EXPECT_FALSE(net::matchesNetworkId(keys, *otherId->serviceDataFor("1828")));
  EXPECT_TRUE(net::matchesNetworkId(net::NetworkKeys::derive(filled(0x11)), *otherId->serviceDataFor("1828")));
  EXPECT_EQ(other->deviceKey(), filled(0x22));
}

TEST_F(SimulatedMeshDeviceTest, ProxySarFollowsTheLinksLength) {
  // MTU 23: the 65-byte Public Key PDU goes as first, two continuations and last.
  startProvisioning();
  queue->runReady();
  ASSERT_TRUE(outcome.deviceKey);
  std::vector<std::pair<std::size_t, std::uint8_t>> keyWrites;
  for (const auto& w : device->peripheral()->writes) {
    // The low six bits of the first byte are the message type, 0x03 for provisioning; the top two
    // are the segmentation: 0x43 first, 0x83 continuation, 0xC3 last. Complete messages, 0x03, are
    // left out.
    if (w.value.size() > 1 && (w.value[0] & 0x3F) == 0x03 && (w.value[0] == 0x43 || w.value[0] >= 0x83)) {
      keyWrites.emplace_back(w.value.size(), w.value[0]);
    }
  }
  ASSERT_GE(keyWrites.size(), 4u);
  // Each 20-byte write holds one header byte and 19 of data: 19 + 19 + 19 + 8 = 65, so the last
  // write has 9 bytes. More entries may follow, because the 34-byte Data PDU is split as well;
  // hence the first four alone are compared.
  EXPECT_EQ(std::vector(keyWrites.begin(), keyWrites.begin() + 4),
            (std::vector<std::pair<std::size_t, std::uint8_t>>{{20, 0x43}, {20, 0x83}, {20, 0x83}, {9, 0xC3}}));
  // The device's own Public Key comes back the same way.
  std::vector<std::size_t> sizes;
  for (const auto& [c, v] : pbGatt->notifications) sizes.push_back(v.size());
  // The first notification is the Capabilities, which fit in one piece; the key's four follow it.
  EXPECT_EQ(std::vector(sizes.begin() + 1, sizes.begin() + 5), (std::vector<std::size_t>{20, 20, 20, 9}));

  // MTU 69: every PDU fits one write.
  device = SimulatedMeshDevice::make(*bt.get(), "node-2", uuid, test::mesh_light::composition());
  // MTU 69 leaves 66 bytes a write, exactly the 65-byte Public Key and its header. Top bits of 0
  // then mark each message as complete.
  device->setMtu(69);
  outcome = {};
  startProvisioning();
  queue->runReady();
  ASSERT_TRUE(outcome.deviceKey);
  for (const auto& w : device->peripheral()->writes) EXPECT_EQ(w.value[0] >> 6, 0) << w.value.size();
  for (const auto& [c, v] : pbGatt->notifications) EXPECT_EQ(v[0] >> 6, 0) << v.size();
}

TEST_F(SimulatedMeshDeviceTest, ConfigurationServerAnswersTheLightsAdd) {
  provision();
  connectProxy();
  ASSERT_EQ(beacons.size(), 1u);
  EXPECT_EQ(beacons[0].ivIndex, 0x12345678u);

  namespace light = test::mesh_light;
  std::vector<std::optional<std::optional<net::TransportError>>> verdicts;
  for (const auto& payload : light::addLog()) {
    const auto m = mesh::decodeAccessMessage(payload);
    ASSERT_TRUE(m);
    // Configuration under the device key, the vendor message under application key 0.
    verdicts.push_back(send(*m, m->isVendor() ? std::optional<std::uint16_t>(0) : std::nullopt));
  }
  // An acknowledged segmented message and a plain one give the same verdict, so the whole log can
  // be checked against kSent.
  for (const auto& v : verdicts) EXPECT_EQ(v, kSent);
  EXPECT_EQ(device->accessLog(), light::addLog());

  // One answer per message, in order; the statuses say success.
  std::vector<std::uint32_t> opcodes;
  for (const auto& m : received) opcodes.push_back(m.opcode);
  EXPECT_EQ(opcodes, (std::vector<std::uint32_t>{0x02, 0x800E, 0x8003, 0x8003, 0x8025, 0x803E, 0x803E, 0x801F, 0x801F,
                                                 0x803E, 0x801F, 0x801F, 0x803E, 0x801F, 0xE11102}));
  EXPECT_EQ(mesh::AccessMessage({received[0].opcode, received[0].parameters}),
            *mesh::compositionDataStatus(test::mesh_light::composition()));
  // Composition Data and Default TTL Status come first and carry no status code, so the loop
  // starts at 2. Network Transmit Status, 0x8025, has none either and is skipped by opcode. The
  // vendor answer at the end is checked on its own.
  for (std::size_t i = 2; i < received.size() - 1; ++i) {
    if (received[i].opcode != 0x8025) {
      EXPECT_EQ(received[i].parameters[0], mesh::kStatusSuccess) << i;
    }
  }
  EXPECT_EQ(received.back().parameters, (Bytes{0x00, 0x01}));
  EXPECT_EQ(device->appKeys.size(), 2u);
  EXPECT_EQ(device->boundModels.size(), 4u);
  EXPECT_EQ(device->subscriptions.size(), 5u);
  EXPECT_EQ(device->secureKeys, 1);

  // The AppKey Adds came in two segments each, acknowledged; SEQ kept rising.
  for (std::size_t i = 1; i < device->networkPdus.size(); ++i) {
    EXPECT_GT(device->networkPdus[i].header.seq, device->networkPdus[i - 1].header.seq);
  }
  // An AppKey Add is 1 opcode byte, 3 of key indexes and 16 of key; with a 4-byte MIC that makes
  // 24, two segments of 12. Four sequence numbers for two messages means no segment was sent
  // twice.
  EXPECT_EQ(device->segmentSequences().size(), 2u * 2u);
  // The device's sequence numbers rise as well.
  EXPECT_GT(device->sequence(), received.size());
}

TEST_F(SimulatedMeshDeviceTest, ConfigurationChecksKeyIndexesModelsAndAddresses) {
  provision();
  connectProxy();
  // A message, the opcode of the answer it must get, and the status code in that answer's first
  // byte.
  struct Case {
    mesh::AccessMessage message;
    std::uint32_t status;
    std::uint8_t code;
  };
  const mesh::ModelId onOff{0x1000, {}};
  // The rows share one device and build on each other: the second stores application key 0, the
  // third and fourth repeat and contradict it, and the binding rows use it. Moving a row changes
  // the expected codes.
  const Case cases[] = {
      {*mesh::appKeyAdd(1, 0, filled(0xA0)), 0x8003, 0x04},  // unknown network key
      {*mesh::appKeyAdd(0, 0, filled(0xA0)), 0x8003, 0x00},
      {*mesh::appKeyAdd(0, 0, filled(0xA0)), 0x8003, 0x00},              // the same again
      {*mesh::appKeyAdd(0, 0, filled(0xA1)), 0x8003, 0x06},              // another key, same index
      {*mesh::modelAppBind(kNode, 7, onOff), 0x803E, 0x03},              // unknown application key
      {*mesh::modelAppBind(kNode + 1, 0, onOff), 0x803E, 0x01},          // no such element
      {*mesh::modelAppBind(kNode, 0, {0x1307, {}}), 0x803E, 0x02},       // no such model
      {mesh::modelSubscriptionAdd(kNode, 0x0042, onOff), 0x801F, 0x01},  // not a group
      {mesh::modelSubscriptionAdd(kNode, 0xC000, onOff), 0x801F, 0x00},
  };
  for (const auto& c : cases) {
    received.clear();
    send(c.message);
    ASSERT_EQ(received.size(), 1u) << c.message.opcode;
    EXPECT_EQ(received[0].opcode, c.status);
    EXPECT_EQ(received[0].parameters[0], c.code) << c.message.opcode;
  }
  // Node Reset: answered, then the device forgets the network.
  received.clear();
  // The status can still be read because it goes out under the old keys, before the device drops
  // them.
  send(mesh::nodeReset());
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].opcode, mesh::kNodeResetStatus);
  EXPECT_TRUE(device->wasReset);
  EXPECT_FALSE(device->provisioned());
  EXPECT_TRUE(device->appKeys.empty());
}

TEST_F(SimulatedMeshDeviceTest, SecureKeyRepliesAndReplayedPdus) {
  provision();
  connectProxy();
  const auto secureKey = mesh::decodeAccessMessage(test::mesh_light::addLog().back());
  const auto appKey = mesh::appKeyAdd(0, 0, filled(0xA0));
  // The vendor message travels under application key 0, so the device must hold that key before
  // the replies can be tried.
  send(*appKey);
  struct Case {
    SimulatedMeshDevice::SecureKeyReply reply;
    std::optional<Bytes> answer;
  };
  for (const auto& c : {Case{SimulatedMeshDevice::SecureKeyReply::accept, Bytes{0x00, 0x01}},
                        Case{SimulatedMeshDevice::SecureKeyReply::reject, Bytes{0x00, 0x02}},
                        Case{SimulatedMeshDevice::SecureKeyReply::none, std::nullopt}}) {
    device->secureKeyReply = c.reply;
    received.clear();
    send(*secureKey, 0);
    if (c.answer) {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].opcode, 0xE11102u);
      EXPECT_EQ(received[0].parameters, *c.answer);
    } else {
      EXPECT_TRUE(received.empty());
    }
  }
  // Requests are counted on arrival, whatever the reply: the rejected and the unanswered one count
  // too.
  EXPECT_EQ(device->secureKeys, 3);

  // A network PDU played again is seen but not delivered a second time.
  const auto logged = device->accessLog().size();
  const auto seen = device->networkPdus.size();
  // The PDU is byte for byte the last one sent, with its old sequence number. The device logs it
  // after decryption, so networkPdus grows, and the replay check then keeps it from accessLog.
  proxy->write("2ADD", net::ProxyMessageType::networkPdu, lastNetworkPdu);
  queue->runReady();
  EXPECT_EQ(device->networkPdus.size(), seen + 1);
  EXPECT_EQ(device->accessLog().size(), logged);
}

TEST_F(SimulatedMeshDeviceTest, ProxyFilterDecidesWhatReachesTheClient) {
  provision();
  // Set before connecting, so that the client's first message does not put its address on the
  // list.
  device->addClientAddress = false;
  connectProxy();
  EXPECT_EQ(device->filterType(), net::FilterType::inclusion);
  EXPECT_TRUE(device->filter().empty());
  // Empty inclusion list: the answer stays on the device.
  send(mesh::defaultTtlGet());
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(device->filteredOut, 1u);

  sendProxyConfig(net::SetFilterType{net::FilterType::inclusion});
  sendProxyConfig(net::AddAddresses{{0xFFFF, kClient}});
  ASSERT_EQ(device->proxyConfiguration.size(), 2u);
  EXPECT_EQ(device->proxyConfiguration[0].src, kClient);
  // The first status arrived while the list was still empty: answers to proxy configuration are
  // not subject to the filter they configure.
  ASSERT_EQ(filterStatuses.size(), 2u);
  EXPECT_EQ(filterStatuses[1].src, kNode);
  const auto* status = std::get_if<net::FilterStatus>(&filterStatuses[1].message);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->type, net::FilterType::inclusion);
  EXPECT_EQ(status->listSize, 2);
  EXPECT_EQ(device->filter(), (std::set<std::uint16_t>{kClient, 0xFFFF}));
  // A message under a SEQ already used is a replay: no change, no status.
  const auto replay = net::sealProxyConfig(keys, provisioningData().ivIndex, clientSeq - 1, kClient,
                                           net::SetFilterType{net::FilterType::exclusion});
  proxy->write("2ADD", net::ProxyMessageType::proxyConfiguration, *replay);
  queue->runReady();
  EXPECT_EQ(device->proxyConfiguration.size(), 2u);
  EXPECT_EQ(filterStatuses.size(), 2u);
  EXPECT_EQ(device->filterType(), net::FilterType::inclusion);
  send(mesh::defaultTtlGet());
  ASSERT_EQ(received.size(), 1u);

  // Exclusion of the client: nothing comes back.
  sendProxyConfig(net::SetFilterType{net::FilterType::exclusion});
  // Under exclusion the list names what is held back, so the same address that let answers through
  // before now blocks them.
  sendProxyConfig(net::AddAddresses{{kClient}});
  received.clear();
  send(mesh::defaultTtlGet());
  EXPECT_TRUE(received.empty());

  // A new connection starts with an empty inclusion list; by default the
  // client's own address joins it with its first message.
  proxy->close();
  queue->runReady();
  device->addClientAddress = true;
  connectProxy();
  EXPECT_EQ(device->filterType(), net::FilterType::inclusion);
  send(mesh::defaultTtlGet());
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(device->filter(), (std::set<std::uint16_t>{kClient}));
}

TEST_F(SimulatedMeshDeviceTest, ProvisioningFailureKnobsEachEndTheRunOnce) {
  using E = prov::ProvisioningError;
  // A knob to turn on a fresh device, the error the provisioner must report, and the failure code,
  // which is present when the device itself sent a Provisioning Failed.
  struct Case {
    const char* name;
    std::function<void(SimulatedMeshDevice&)> knob;
    E error;
    std::optional<prov::FailureCode> code;
  };
  const Case cases[] = {
      {"wrong confirmation", [](auto& d) { d.wrongConfirmation = true; }, E::confirmationFailed, {}},
      {"reflected confirmation", [](auto& d) { d.reflectConfirmation = true; }, E::reflectedConfirmation, {}},
      {"reflected key", [](auto& d) { d.reflectPublicKey = true; }, E::reflectedPublicKey, {}},
      {"invalid key", [](auto& d) { d.invalidPublicKey = true; }, E::invalidPublicKey, {}},
      {"failed on start",
       [](auto& d) {
         d.provisioningFailure =
             SimulatedMeshDevice::ProvisioningFailure{prov::PduType::start, prov::FailureCode::outOfResources};
       },
       E::deviceReportedFailure, prov::FailureCode::outOfResources},
      {"failed on data",
       [](auto& d) {
         d.provisioningFailure =
             SimulatedMeshDevice::ProvisioningFailure{prov::PduType::data, prov::FailureCode::cannotAssignAddresses};
       },
       E::deviceReportedFailure, prov::FailureCode::cannotAssignAddresses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device = SimulatedMeshDevice::make(*bt.get(), c.name, uuid, test::mesh_light::composition());
    c.knob(*device);
    outcome = {};
    startProvisioning();
    queue->runReady();
    // Runs past the provisioner's 60 s limit, so a timeout reported on top of the first failure
    // would make the count two.
    queue->advance(61s);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].first, c.error);
    EXPECT_EQ(outcome.failures[0].second, c.code);
    EXPECT_FALSE(outcome.deviceKey);
    EXPECT_FALSE(device->provisioned());
  }
}

TEST_F(SimulatedMeshDeviceTest, DisconnectKnobsDropTheLink) {
  struct Case {
    SimulatedMeshDevice::DisconnectPoint point;
    std::optional<std::size_t> afterPdus;
    std::size_t pdusSeen;
  };
  using P = SimulatedMeshDevice::DisconnectPoint;
  // The counts follow the order Invite, Start, Public Key, Confirmation, Random, Data: a drop on
  // Confirmation leaves 4 logged, on Data 6. With a limit of 3 just 2 whole PDUs are logged:
  // Invite and Start take one write each, and the third write is the first piece of the Public
  // Key.
  const Case cases[] = {{P::onInvite, {}, 1}, {P::onConfirmation, {}, 4}, {P::onData, {}, 6}, {P::none, 3, 2}};
  for (const auto& c : cases) {
    device = SimulatedMeshDevice::make(*bt.get(), "node-x", uuid, test::mesh_light::composition());
    device->disconnectAt = c.point;
    device->disconnectAfterPdus = c.afterPdus;
    outcome = {};
    startProvisioning();
    queue->runReady();
    EXPECT_TRUE(pbGatt->disconnected);
    EXPECT_FALSE(device->peripheral()->connected());
    EXPECT_EQ(device->provisioningPdus.size(), c.pdusSeen);
    EXPECT_FALSE(device->disconnectAfterPdus);  // a count drops the link once
    EXPECT_FALSE(device->provisioned());
    // The provisioner hears nothing more and gives up at its limit.
    queue->advance(59s);
    EXPECT_TRUE(outcome.failures.empty());
    queue->advance(1s);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].first, prov::ProvisioningError::timeout);
  }

  // At the proxy connection: no beacon, the link is gone.
  device = SimulatedMeshDevice::make(*bt.get(), "node-y", uuid, test::mesh_light::composition());
  // Clears the timeout and key of the runs above, so the key that provision() asserts is this
  // device's own.
  outcome = {};
  provision();
  device->disconnectAt = P::onProxyConnect;
  connectProxy();
  EXPECT_TRUE(proxy->disconnected);
  EXPECT_TRUE(beacons.empty());
}

TEST_F(SimulatedMeshDeviceTest, StalledRunEndsAtTheProvisionersLimit) {
  device->stallOn = prov::PduType::random;
  startProvisioning();
  queue->runReady();
  // It took the Random and answered nothing more.
  ASSERT_FALSE(device->provisioningPdus.empty());
  EXPECT_EQ(device->provisioningPdus.back()[0], 0x06);
  // The count is taken once the queue is idle; an equal count after the timeout shows that the
  // device stayed quiet the whole minute.
  const auto answers = pbGatt->notifications.size();
  queue->advance(59s);
  EXPECT_TRUE(outcome.failures.empty());
  queue->advance(1s);
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].first, prov::ProvisioningError::timeout);
  EXPECT_EQ(pbGatt->notifications.size(), answers);
}

TEST_F(SimulatedMeshDeviceTest, ConfigurationKnobs) {
  provision();
  device->defaultTtl = 9;
  // Changes the reported status, not the outcome: the device still takes the key, and the hub
  // address messages below reach it under application key 0.
  device->appKeyStatusOverride = 0x05;  // Insufficient Resources
  device->answerHubAddress = false;
  connectProxy();
  send(mesh::defaultTtlGet());
  send(*mesh::appKeyAdd(0, 0, filled(0xA0)));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].parameters, (Bytes{0x09}));
  EXPECT_EQ(received[1].parameters[0], 0x05);
  // The hub address is taken and not answered (low byte first for company 0x0211).
  received.clear();
  // The opcode is 0xE0 followed by the company, low byte first: 11 02 is 0x0211. The parameters 02
  // 01 read low byte first give 0x0102.
  send(mesh::AccessMessage{0xE01102, {0x02, 0x01}}, 0);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(device->hubAddress, 0x0102);
  device->answerHubAddress = true;
  send(mesh::AccessMessage{0xC01111, {0x01, 0x03}}, 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].opcode, 0xC01111u);
  EXPECT_EQ(received[0].parameters, (Bytes{0x01}));
  EXPECT_EQ(device->hubAddress, 0x0103);  // high byte first for company 0x1111
}

TEST_F(SimulatedMeshDeviceTest, LocateSeesCapabilitiesAndNoStart) {
  startProvisioning(prov::ProvisioningInitiator::Mode::locate);
  queue->runReady();
  // Longer than the 60 s after which a provisioning run fails; a locate run reports no timeout and
  // sends nothing after its Invite.
  queue->advance(61s);
  ASSERT_TRUE(outcome.capabilities);
  EXPECT_TRUE(outcome.failures.empty());
  ASSERT_EQ(device->provisioningPdus.size(), 1u);
  EXPECT_EQ(device->provisioningPdus[0], (Bytes{0x00, 0x05}));
}

TEST_F(SimulatedMeshDeviceTest, DroppedSegmentIsResentAndAcknowledged) {
  provision();
  // Segments are numbered from 0, so this loses the second of the AppKey Add's two. The dropped
  // copy is still logged in segmentSequences().
  device->dropSegment = 1;
  connectProxy();
  const auto verdict = send(*mesh::appKeyAdd(0, 0, filled(0xA0)));
  EXPECT_EQ(verdict, kSent);
  EXPECT_EQ(device->segmentsDropped, 1u);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].opcode, mesh::kAppKeyStatus);
  // Segment 1 arrived twice: the dropped copy and the resent one (new SEQ).
  const auto segmentOne = device->segmentSequences(1);
  ASSERT_EQ(segmentOne.size(), 2u);
  EXPECT_LT(segmentOne[0], segmentOne[1]);
  // One entry, although a segment came twice: the message was put together and delivered once.
  EXPECT_EQ(device->accessLog().size(), 1u);
}

TEST_F(SimulatedMeshDeviceTest, NoOrForgedBeaconLeavesTheClientWithoutIvIndex) {
  provision();
  device->beacon = false;
  connectProxy();
  EXPECT_TRUE(beacons.empty());
  EXPECT_EQ(device->beaconsSent, 0u);
  EXPECT_EQ(send(mesh::defaultTtlGet()),
            std::optional<std::optional<net::TransportError>>(net::TransportError::noIvIndex));

  // The next connectProxy() builds a new transport, so the second half starts without an IV index
  // again and depends on the forged beacon alone.
  proxy->close();
  device->beacon = true;
  device->forgedBeacon = true;
  connectProxy();
  EXPECT_EQ(device->beaconsSent, 1u);
  EXPECT_TRUE(beacons.empty());  // it came, and did not verify
  EXPECT_EQ(send(mesh::defaultTtlGet()),
            std::optional<std::optional<net::TransportError>>(net::TransportError::noIvIndex));
}

TEST_F(SimulatedMeshDeviceTest, SilentNodeLetsASegmentedMessageFailAfterTenSeconds) {
  provision();
  device->silent = true;
  connectProxy();
  // A silent device still sends its beacon, and the client needs it: without an IV index the send
  // would fail at once instead of timing out.
  ASSERT_EQ(beacons.size(), 1u);
  // The message is sent here directly because send() returns after one second of queue time, long
  // before this verdict. The result must outlive the callback, which fires at ten seconds.
  std::optional<std::optional<net::TransportError>> result;
  net::MeshTransport::Outgoing out;
  out.dst = kNode;
  out.accessPayload = *mesh::encodeAccessMessage(*mesh::appKeyAdd(0, 0, filled(0xA0)));
  client->send(out, [&result](std::optional<net::TransportError> e) { result = e; });
  queue->runReady();
  queue->advance(9999ms);
  EXPECT_FALSE(result);
  queue->advance(1ms);
  EXPECT_EQ(result, std::optional<std::optional<net::TransportError>>(net::TransportError::timeout));
  // It heard every copy and answered none.
  EXPECT_EQ(device->accessLog().size(), 1u);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(device->sentNetworkPdus.empty());
}

}  // namespace
