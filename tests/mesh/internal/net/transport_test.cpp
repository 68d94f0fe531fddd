// The transport layers between two ends on the manual clock: the sample
// AppKey Add in two acknowledged segments, a lost segment, a silent node,
// reassembly limits, replay protection and access dispatch.
#include "dizodi/mesh/internal/net/transport.h"

#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "mesh/mesh_hex.h"
#include "mesh/mesh_sample_network.h"
#include "support/manual_scheduler.h"

namespace dizodi::mesh::net {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::hexArray;
using test::kSampleIvIndex;
using test::sampleNetworkKeys;
using test::toHex;

const crypto::Key kDevKey = hexArray<16>("9d6dd0e96eb25dc19a40ed9914f8f03f");
const crypto::Key kAppKey = hexArray<16>("63964771734fbd76e3b40519d1d94a48");
constexpr const char* kAppKeyAdd = "0056341263964771734fbd76e3b40519d1d94a48";

// One end of a link: its transport, what it sent and what it received.
struct End {
  std::uint32_t nextSeq = 0;
  std::optional<std::uint32_t> lastSeq;
  std::vector<std::string> sent;
  std::vector<AccessMessage> received;
  std::unique_ptr<MeshTransport> transport;
  std::function<void(const dizodi::Bytes&)> wire;

  End(std::shared_ptr<platform::Scheduler> queue, std::uint16_t address, std::uint32_t firstSeq) : nextSeq(firstSeq) {
    MeshTransport::Callbacks cb;
    cb.nextSequence = [this]() -> std::optional<std::uint32_t> {
      if (lastSeq && nextSeq > *lastSeq) return std::nullopt;
      return nextSeq++;
    };
    cb.sendNetworkPdu = [this](const dizodi::Bytes& pdu) {
      sent.push_back(toHex(pdu));
      if (wire) wire(pdu);
    };
    cb.accessReceived = [this](const AccessMessage& m) { received.push_back(m); };
    transport = std::make_unique<MeshTransport>(queue, sampleNetworkKeys(), address, TransportTiming{}, cb);
    transport->setIvIndex(kSampleIvIndex);
  }
};

struct Link : ::testing::Test {
  std::shared_ptr<dizodi::test::ManualScheduler> queue = std::make_shared<dizodi::test::ManualScheduler>();
  End client{queue, 0x0003, 0x3129ab};
  End node{queue, 0x1201, 0x000100};
  std::vector<std::optional<TransportError>> results;
  // Network PDUs from the client that the link loses (by send index).
  std::vector<std::size_t> loseFromClient;
  bool nodeSilent = false;

  void SetUp() override {
    client.transport->setDeviceKey(0x1201, kDevKey);
    node.transport->setDeviceKey(0x0003, kDevKey);
    client.wire = [this](const dizodi::Bytes& pdu) {
      const std::size_t index = client.sent.size() - 1;
      if (nodeSilent || std::find(loseFromClient.begin(), loseFromClient.end(), index) != loseFromClient.end()) return;
      queue->post([this, pdu] { node.transport->receive(pdu); });
    };
    node.wire = [this](const dizodi::Bytes& pdu) { queue->post([this, pdu] { client.transport->receive(pdu); }); };
  }
  void sendAppKeyAdd() {
    MeshTransport::Outgoing out;
    out.dst = 0x1201;
    out.accessPayload = hex(kAppKeyAdd);
    out.ttl = 4;
    client.transport->send(out, [this](std::optional<TransportError> e) { results.push_back(e); });
  }
};

TEST_F(Link, SampleAppKeyAddGoesInTwoSegmentsAndIsAcknowledged) {
  sendAppKeyAdd();
  queue->runReady();
  ASSERT_GE(client.sent.size(), 2u);
  EXPECT_EQ(client.sent[0], "68cab5c5348a230afba8c63d4e686364979deaf4fd40961145939cda0e");
  EXPECT_EQ(client.sent[1], "681615b5dd4a846cae0c032bf0746f44f1b8cc8ce5edc57e55beed49c0");
  EXPECT_EQ(client.sent.size(), 2u);
  ASSERT_EQ(node.received.size(), 1u);
  EXPECT_EQ(node.received[0].opcode, 0x00u);
  EXPECT_EQ(toHex(node.received[0].parameters), std::string(kAppKeyAdd).substr(2));
  EXPECT_TRUE(node.received[0].deviceKey);
  // The node acknowledged both segments at once; the client is done.
  ASSERT_EQ(node.sent.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(client.transport->outgoingInProgress(), 0u);
  EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST_F(Link, ABearerThatAnswersAtOnceIsSafe) {
  // Each end hands its PDUs to the other inside the send call.
  client.wire = [this](const dizodi::Bytes& pdu) { node.transport->receive(pdu); };
  node.wire = [this](const dizodi::Bytes& pdu) { client.transport->receive(pdu); };
  sendAppKeyAdd();
  queue->runReady();
  EXPECT_EQ(client.sent.size(), 2u);
  EXPECT_EQ(node.received.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST_F(Link, LostSegmentIsSentAgainAfterThePartialAcknowledgement) {
  loseFromClient = {1};
  sendAppKeyAdd();
  queue->runReady();
  EXPECT_TRUE(results.empty());
  // The node's acknowledgement timer: 150 ms + 50 ms per hop of TTL 4.
  queue->advance(349ms);
  EXPECT_TRUE(node.sent.empty());
  queue->advance(1ms);
  ASSERT_EQ(node.sent.size(), 2u);  // partial ack, then the full one after the resend
  EXPECT_EQ(client.sent.size(), 3u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(node.received.size(), 1u);
}

TEST_F(Link, SilentNodeFailsAfterTheIncompleteTimeout) {
  nodeSilent = true;
  sendAppKeyAdd();
  queue->runReady();
  EXPECT_EQ(client.sent.size(), 2u);
  // Two retransmissions, each 600 ms + 50 ms per hop apart.
  queue->advance(800ms);
  EXPECT_EQ(client.sent.size(), 4u);
  queue->advance(800ms);
  EXPECT_EQ(client.sent.size(), 6u);
  queue->advance(10s - 1600ms - 1ms);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(client.sent.size(), 6u);
  queue->advance(1ms);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], TransportError::timeout);
  EXPECT_EQ(queue->pendingTimers(), 0u);
  // Every segment went out with its own, strictly rising sequence number.
  EXPECT_EQ(client.nextSeq, 0x3129ab + 6u);
}

TEST_F(Link, ReassemblyIsAbandonedAfterTenSecondsAndNeverDeliversTwice) {
  loseFromClient = {1, 2, 3, 4, 5};
  sendAppKeyAdd();
  queue->advance(9999ms);
  EXPECT_EQ(node.transport->incomingInProgress(), 1u);
  queue->advance(1ms);
  EXPECT_EQ(node.transport->incomingInProgress(), 0u);
  EXPECT_TRUE(node.received.empty());

  // A complete message replayed as captured: delivered once, acknowledged again.
  loseFromClient.clear();
  results.clear();
  sendAppKeyAdd();
  queue->runReady();
  ASSERT_EQ(node.received.size(), 1u);
  const auto capture = client.sent;
  const std::size_t acks = node.sent.size();
  for (std::size_t i = capture.size() - 2; i < capture.size(); ++i) node.transport->receive(hex(capture[i]));
  queue->runReady();
  EXPECT_EQ(node.received.size(), 1u);
  EXPECT_EQ(node.sent.size(), acks);  // replayed PDUs (same SEQ) are dropped at the network layer
}

TEST_F(Link, BusyReceiverCancelsTheMessage) {
  nodeSilent = true;
  sendAppKeyAdd();
  queue->runReady();
  // An acknowledgement with an empty block from the node.
  const auto seqZero = static_cast<std::uint16_t>(0x3129ab & 0x1fff);
  const auto lower = encodeLowerTransport(SegmentAck{false, seqZero, 0});
  const auto pdu =
      encodeNetworkPdu(sampleNetworkKeys(), kSampleIvIndex, NetworkHeader{true, 4, 0x200, 0x1201, 0x0003}, *lower);
  client.transport->receive(*pdu);
  queue->runReady();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], TransportError::busy);
}

TEST_F(Link, AFriendsAcknowledgementsOnBehalfOfTheNodeEndTheSend) {
  // The Mesh Profile's messages #6 to #9: the AppKey Add to Low Power node
  // 0x1201 in two segments (#6), its Friend 0x2345 acknowledging segment 1 on
  // the node's behalf (#7, OBO set), segment 0 sent again (#8) and the
  // Friend's acknowledgement of both (#9).
  struct Ack {
    std::uint32_t seq;
    const char* lower;
    const char* network;
  };
  const Ack friendAcks[] = {
      {0x014835, "00a6ac00000002", "68e476b5579c980d0d730f94d7f3509df987bb417eb7c05f"},
      {0x014836, "00a6ac00000003", "68aec467ed4901d85d806bbed248614f938067b0d983bb7b"},
  };
  const auto keys = sampleNetworkKeys();
  for (const auto& ack : friendAcks) {
    const auto pdu =
        encodeNetworkPdu(keys, kSampleIvIndex, NetworkHeader{true, 0x0b, ack.seq, 0x2345, 0x0003}, hex(ack.lower));
    ASSERT_TRUE(pdu);
    EXPECT_EQ(toHex(*pdu), ack.network);
  }

  nodeSilent = true;  // the node sleeps; its Friend answers
  sendAppKeyAdd();
  queue->runReady();
  ASSERT_EQ(client.sent.size(), 2u);

  client.transport->receive(hex(friendAcks[0].network));
  queue->runReady();
  ASSERT_EQ(client.sent.size(), 3u);  // segment 0 only
  EXPECT_EQ(client.sent[2], "684daa6267c2cf0e2f91add6f06e66006844cec97f973105ae2534f958");
  EXPECT_TRUE(results.empty());

  client.transport->receive(hex(friendAcks[1].network));
  queue->runReady();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(client.transport->outgoingInProgress(), 0u);
  EXPECT_EQ(queue->pendingTimers(), 0u);
  EXPECT_EQ(client.sent.size(), 3u);
}

// Two messages in flight to two Low Power nodes whose SeqZero is the same
// (their first sequence numbers 8192 apart): a Friend's acknowledgement names
// no node, so it ends neither; each node's own acknowledgement ends its own.
TEST_F(Link, AFriendsAcknowledgementMatchingTwoMessagesEndsNeither) {
  constexpr std::uint16_t kOtherNode = 0x1202;
  client.transport->setDeviceKey(kOtherNode, kDevKey);
  nodeSilent = true;
  std::vector<std::pair<std::uint16_t, std::optional<TransportError>>> ended;
  for (const std::uint16_t dst : {std::uint16_t{0x1201}, kOtherNode}) {
    MeshTransport::Outgoing out;
    out.dst = dst;
    out.accessPayload = hex(kAppKeyAdd);
    out.ttl = 4;
    client.transport->send(out, [&ended, dst](std::optional<TransportError> e) { ended.emplace_back(dst, e); });
    client.nextSeq += 8192 - 2;  // two segments went; the next message starts 8192 after this one
  }
  queue->runReady();
  ASSERT_EQ(client.sent.size(), 4u);
  ASSERT_EQ(client.transport->outgoingInProgress(), 2u);

  const auto keys = sampleNetworkKeys();
  const auto seqZero = static_cast<std::uint16_t>(0x3129ab & 0x1fff);
  std::uint32_t ackSeq = 0x014835;
  auto acknowledge = [&](std::uint16_t src, bool obo) {
    const auto lower = encodeLowerTransport(SegmentAck{obo, seqZero, 0b11});
    const auto pdu = encodeNetworkPdu(keys, kSampleIvIndex, NetworkHeader{true, 0x0b, ackSeq++, src, 0x0003}, *lower);
    ASSERT_TRUE(pdu);
    client.transport->receive(*pdu);
    queue->runReady();
  };

  acknowledge(0x2345, true);  // the Friend of both, acknowledging everything
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(client.transport->outgoingInProgress(), 2u);
  // Both are still unacknowledged: both go again at the transmission timer.
  queue->advance(800ms);
  EXPECT_EQ(client.sent.size(), 8u);
  EXPECT_TRUE(ended.empty());

  acknowledge(kOtherNode, false);
  EXPECT_EQ(ended, (std::vector<std::pair<std::uint16_t, std::optional<TransportError>>>{{kOtherNode, std::nullopt}}));
  acknowledge(0x1201, false);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1], (std::pair<std::uint16_t, std::optional<TransportError>>{0x1201, std::nullopt}));
  EXPECT_EQ(client.transport->outgoingInProgress(), 0u);
  EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST_F(Link, UnsegmentedApplicationMessagesBothWays) {
  client.transport->setAppKey(0, kAppKey);
  node.transport->setAppKey(0, kAppKey);
  MeshTransport::Outgoing out;
  out.dst = 0x1201;
  out.accessPayload =
      hex("8202"
          "01"
          "00");  // an opcode of two bytes
  out.appKeyIndex = 0;
  client.transport->send(out, [this](std::optional<TransportError> e) { results.push_back(e); });
  queue->runReady();
  ASSERT_EQ(node.received.size(), 1u);
  EXPECT_EQ(node.received[0].opcode, 0x8202u);
  EXPECT_EQ(node.received[0].appKeyIndex, std::optional<std::uint16_t>(0));
  EXPECT_EQ(client.sent.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);

  // The published unsegmented application message to all nodes.
  client.transport->receive(hex("68110edeecd83c3010a05e1b23a926023da75d25ba91793736"));
  ASSERT_EQ(client.received.size(), 1u);
  EXPECT_EQ(client.received[0].opcode, 0x04u);
  EXPECT_EQ(client.received[0].src, 0x1201);
  EXPECT_EQ(toHex(client.received[0].parameters), "000000010703");
}

TEST_F(Link, ReplayProtectionComparesTheIvIndexFirst) {
  client.transport->setAppKey(0, kAppKey);
  node.transport->setAppKey(0, kAppKey);
  auto sendFromNode = [&] {
    MeshTransport::Outgoing out;
    out.dst = 0x0003;
    out.accessPayload =
        hex("8202"
            "01"
            "00");
    out.appKeyIndex = 0;
    node.transport->send(out, [](std::optional<TransportError>) {});
    queue->runReady();
  };
  sendFromNode();  // number 0x000100 under kSampleIvIndex
  ASSERT_EQ(client.received.size(), 1u);
  const std::string earlier = node.sent.back();
  // Under the next IV index a lower number is new.
  client.transport->setIvIndex(kSampleIvIndex + 1, false);
  node.transport->setIvIndex(kSampleIvIndex + 1, false);
  node.nextSeq = 0x000005;
  sendFromNode();
  EXPECT_EQ(client.received.size(), 2u);
  // The earlier message again (kSampleIvIndex, a higher number): a replay.
  client.transport->receive(hex(earlier));
  EXPECT_EQ(client.received.size(), 2u);
}

TEST_F(Link, DuringAnIvUpdateMessagesGoOutWithThePreviousIndex) {
  client.transport->setIvIndex(kSampleIvIndex + 1, true);
  node.transport->setIvIndex(kSampleIvIndex + 1, false);
  sendAppKeyAdd();
  queue->runReady();
  // The sample bytes: sent under the previous IV index, and the node accepts them.
  EXPECT_EQ(client.sent[0], "68cab5c5348a230afba8c63d4e686364979deaf4fd40961145939cda0e");
  ASSERT_EQ(node.received.size(), 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
}

TEST_F(Link, RefusedSends) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    MeshTransport::Outgoing out;
    TransportError error;
  };
  MeshTransport::Outgoing ok;
  ok.dst = 0x1201;
  ok.accessPayload = hex(kAppKeyAdd);
  MeshTransport::Outgoing noKey = ok;
  noKey.dst = 0x1202;
  MeshTransport::Outgoing noApp = ok;
  noApp.appKeyIndex = 7;
  MeshTransport::Outgoing longOne = ok;
  longOne.accessPayload.assign(381, 0x01);
  MeshTransport::Outgoing unassigned = ok;
  unassigned.dst = 0;
  const std::vector<Case> cases = {
      {"no device key", nullptr, noKey, TransportError::noKey},
      {"no app key", nullptr, noApp, TransportError::noKey},
      {"too long", nullptr, longOne, TransportError::tooLong},
      {"unassigned", nullptr, unassigned, TransportError::invalidAddress},
      {"sequence exhausted", [this] { client.lastSeq = client.nextSeq - 1; }, ok, TransportError::sequenceExhausted},
  };
  for (const auto& c : cases) {
    results.clear();
    if (c.setup) c.setup();
    client.transport->send(c.out, [this](std::optional<TransportError> e) { results.push_back(e); });
    EXPECT_TRUE(results.empty()) << c.name;  // never inside send()
    queue->runReady();
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0], c.error) << c.name;
  }
  // 380 bytes of access payload is the most that fits 32 segments.
  client.lastSeq.reset();
  MeshTransport::Outgoing longest = ok;
  longest.accessPayload.assign(380, 0x01);
  results.clear();
  client.transport->send(longest, [this](std::optional<TransportError> e) { results.push_back(e); });
  queue->runReady();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  ASSERT_EQ(node.received.size(), 1u);
  EXPECT_EQ(node.received[0].parameters.size(), 379u);
}

TEST(MeshTransportIv, NoIvIndexNoSend) {
  auto queue = std::make_shared<dizodi::test::ManualScheduler>();
  MeshTransport transport(queue, sampleNetworkKeys(), 1, TransportTiming{}, {});
  std::vector<std::optional<TransportError>> results;
  transport.send({0x1201, hex("00"), {}, false, {}}, [&](std::optional<TransportError> e) { results.push_back(e); });
  queue->runReady();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], TransportError::noIvIndex);
}

TEST(AccessLayer, OpcodesAndDispatch) {
  struct Case {
    const char* payload;
    std::optional<std::uint32_t> opcode;
    std::size_t parameters;
  };
  const Case cases[] = {
      {"", {}, 0},         {"7f", {}, 0}, {"00", 0x00, 0}, {"0412", 0x04, 1},       {"80", {}, 0},
      {"8008", 0x8008, 0}, {"c0", {}, 0}, {"c011", {}, 0}, {"c01100", 0xc01100, 0}, {"c0110201", 0xc01102, 1}};
  for (const auto& c : cases) {
    const dizodi::Bytes payload = hex(c.payload);
    const auto split = splitOpcode(payload);
    EXPECT_EQ(split.has_value(), c.opcode.has_value()) << c.payload;
    if (split && c.opcode) {
      EXPECT_EQ(split->opcode, *c.opcode) << c.payload;
      EXPECT_EQ(split->parameters.size(), c.parameters) << c.payload;
      EXPECT_EQ(toHex(*accessPayload(split->opcode, split->parameters)), c.payload);
    }
  }
  EXPECT_FALSE(accessPayload(0x7f, {}));
  EXPECT_FALSE(accessPayload(0xc000, {}));

  AccessDispatcher dispatcher;
  std::vector<std::uint32_t> seen;
  dispatcher.on(0x8003, [&](const AccessMessage& m) { seen.push_back(m.opcode); });
  AccessMessage status;
  status.opcode = 0x8003;
  EXPECT_TRUE(dispatcher.dispatch(status));
  status.opcode = 0x8004;
  EXPECT_FALSE(dispatcher.dispatch(status));
  EXPECT_EQ(seen, std::vector<std::uint32_t>{0x8003});
}

}  // namespace
}  // namespace dizodi::mesh::net
