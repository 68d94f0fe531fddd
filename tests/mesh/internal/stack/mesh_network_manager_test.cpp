// The stack's network manager: the IV index from authenticated beacons only,
// sends waiting for it, sequence numbers that continue and never wrap, the
// refusals of the seam and the proxy advertisement checks.
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "dizodi/mesh/internal/net/beacon.h"
#include "dizodi/mesh/internal/prov/prov_keys.h"
#include "dizodi/mesh/internal/stack/network_manager.h"

#include "mesh/mesh_hex.h"
#include "support/failing_random.h"
#include "support/manual_scheduler.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace dizodi::mesh::stack {
namespace {

using dizodi::test::errorText;

using namespace std::chrono_literals;

pmesh::Key filled(std::uint8_t value) {
  pmesh::Key key;
  key.fill(value);
  return key;
}

struct Transmitter : pmesh::Transmitter {
  std::vector<pmesh::Bytes> networkPdus;
  dizodi::detail::Result<void> send(const pmesh::Bytes& data, pmesh::PduType type) override {
    if (type == pmesh::PduType::networkPdu) networkPdus.push_back(data);
    return {};
  }
};

struct Delegate : pmesh::NetworkDelegate {
  std::vector<pmesh::MessageHandle> sent;
  std::vector<std::pair<pmesh::MessageHandle, std::string>> failed;
  void didSendMessage(pmesh::MessageHandle handle, const pmesh::OutgoingMessage&) override { sent.push_back(handle); }
  void failedToSendMessage(pmesh::MessageHandle handle, const pmesh::OutgoingMessage&,
                           const std::string& error) override {
    failed.emplace_back(handle, error);
  }
};

class MeshNetworkManagerTest : public ::testing::Test {
 protected:
  // Stores in the temporary folder, or none (the network and its sequence
  // numbers in memory only).
  std::shared_ptr<MeshNetworkManager> makeManager(bool inMemory = false) {
    auto manager = inMemory
                       ? MeshNetworkManager::make(queue.get())
                       : MeshNetworkManager::make(queue.get(), std::make_shared<store::NetworkStore>(folder.path()),
                                                  std::make_shared<store::SequenceStore>(folder.path()));
    manager->createNetwork("Mesh Network", "MobileApp");
    (void)manager->assignProvisionerAddress(0x2710);
    manager->removeAllNetworkKeys();
    EXPECT_TRUE(manager->addNetworkKey(filled(0xEE), 0, "Network key").ok());
    EXPECT_TRUE(manager->addApplicationKey(filled(0xA0), 0, "App key 0").ok());
    manager->addProvisionedNode({0x42}, 5, 1, filled(0x11));
    manager->setTransmitter(transmitter);
    manager->setDelegate(delegate);
    return manager;
  }
  void beacon(MeshNetworkManager& manager, const pmesh::Key& key, std::uint32_t ivIndex) {
    const auto bytes = net::makeSecureBeacon(net::NetworkKeys::derive(key), {false, false, ivIndex});
    manager.bearerDidDeliver(*bearer, bytes, pmesh::PduType::meshBeacon);
  }
  // The sequence numbers of what went out, opened with the network key.
  std::vector<std::uint32_t> sentSequences(std::uint32_t ivIndex) const {
    std::vector<std::uint32_t> out;
    for (const auto& pdu : transmitter->networkPdus) {
      const auto opened = net::decodeNetworkPdu(keys, ivIndex, pdu);
      EXPECT_TRUE(opened);
      if (!opened) continue;
      EXPECT_EQ(opened->header.src, 0x2710);
      EXPECT_EQ(opened->header.dst, 5);
      out.push_back(opened->header.seq);
    }
    return out;
  }
  pmesh::OutgoingMessage toNode() const {
    pmesh::OutgoingMessage m;
    m.accessPayload = {0x80, 0x08, 0x00};
    m.destination = 5;
    return m;
  }

  dizodi::test::ScopedManualQueue queue;
  dizodi::test::TempDir folder;
  net::NetworkKeys keys = net::NetworkKeys::derive(filled(0xEE));
  std::shared_ptr<Transmitter> transmitter = std::make_shared<Transmitter>();
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  // The bearer a PDU arrived on (the manager does not look at it).
  struct NullBearer : pmesh::Bearer {
    void setDelegate(const std::shared_ptr<pmesh::BearerDelegate>&) override {}
    void setDataDelegate(const std::shared_ptr<pmesh::BearerDataDelegate>&) override {}
    void open() override {}
    void close() override {}
    bool isOpen() const override { return true; }
    bool supports(pmesh::PduType) const override { return true; }
    dizodi::detail::Result<void> send(const pmesh::Bytes&, pmesh::PduType) override { return {}; }
  };
  std::shared_ptr<NullBearer> bearer = std::make_shared<NullBearer>();
};

TEST_F(MeshNetworkManagerTest, SendsWaitForAnAuthenticatedBeaconAtMostTenSeconds) {
  auto manager = makeManager();
  const auto first = manager->send(toNode());
  ASSERT_TRUE(first.ok()) << errorText(first).value_or("");
  queue->advance(9s);
  EXPECT_TRUE(delegate->failed.empty());
  queue->advance(1s);
  queue->runReady();
  EXPECT_EQ(delegate->failed, (std::vector<std::pair<pmesh::MessageHandle, std::string>>{
                                  {first.value(), "Mesh: no IV index from a secure network beacon"}}));
  EXPECT_TRUE(transmitter->networkPdus.empty());

  // A beacon of another network does not count; one of ours releases the send.
  const auto second = manager->send(toNode());
  beacon(*manager, filled(0xEF), 0x12345678);
  EXPECT_FALSE(manager->ivIndex());
  EXPECT_TRUE(transmitter->networkPdus.empty());
  beacon(*manager, filled(0xEE), 0x12345678);
  queue->runReady();
  EXPECT_EQ(manager->ivIndex(), 0x12345678u);
  EXPECT_EQ(delegate->sent, (std::vector<pmesh::MessageHandle>{second.value()}));
  ASSERT_EQ(transmitter->networkPdus.size(), 1u);

  // The IV index never goes down; sends go on under it with rising numbers.
  beacon(*manager, filled(0xEE), 0x12345677);
  EXPECT_EQ(manager->ivIndex(), 0x12345678u);
  (void)manager->send(toNode());
  const auto seqs = sentSequences(0x12345678);
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_GT(seqs[1], seqs[0]);
}

TEST_F(MeshNetworkManagerTest, ProvisioningDataHandsOverTheCurrentIvIndex) {
  auto manager = makeManager();
  beacon(*manager, filled(0xEE), 0x12345678);
  const auto data = manager->provisioningData(0x0006);
  ASSERT_TRUE(data);
  // Network key, key index, flags, IV index, unicast address.
  EXPECT_EQ(dizodi::mesh::test::toHex(prov::encodeProvisioningData(*data)),
            "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
            "0000"
            "00"
            "12345678"
            "0006");
}

TEST_F(MeshNetworkManagerTest, SequenceNumbersContinueAndNeverWrap) {
  auto manager = makeManager();
  beacon(*manager, filled(0xEE), 0);
  manager->setLocalSequenceNumbers(0x000100);
  (void)manager->send(toNode());
  // Lower values and "as high as allowed" (0xFFFFFFFF) leave it where it is.
  manager->setLocalSequenceNumbers(0x000050);
  manager->setLocalSequenceNumbers(0xFFFFFFFF);
  (void)manager->send(toNode());
  EXPECT_EQ(sentSequences(0), (std::vector<std::uint32_t>{0x000100, 0x000101}));

  // A second manager on the same folder (another engine) starts above.
  auto second = makeManager();
  beacon(*second, filled(0xEE), 0);
  (void)second->send(toNode());
  const auto afterSecond = sentSequences(0);
  ASSERT_EQ(afterSecond.size(), 3u);
  EXPECT_GT(afterSecond[2], 0x000101u);

  // The last number is used once, then sends fail: no wrap to 0.
  manager->setLocalSequenceNumbers(0xFFFFFF);
  (void)manager->send(toNode());
  queue->runReady();
  EXPECT_EQ(sentSequences(0).back(), 0xFFFFFFu);
  const auto exhausted = manager->send(toNode());
  queue->runReady();
  ASSERT_FALSE(delegate->failed.empty());
  EXPECT_EQ(delegate->failed.back(),
            std::make_pair(exhausted.value(), std::string("Mesh: sequence numbers exhausted")));
  EXPECT_EQ(sentSequences(0).size(), 4u);
}

// Every network PDU takes the next number, whatever it carries: two
// unsegmented messages, then the two segments of one that is not, whose
// SeqZero is the number of its first segment.
TEST_F(MeshNetworkManagerTest, EveryMessageTakesTheNextSequenceNumber) {
  for (bool inMemory : {false, true}) {  // the folder is new: its store starts at 0
    SCOPED_TRACE(inMemory ? "in memory" : "with a sequence store");
    transmitter->networkPdus.clear();
    auto manager = makeManager(inMemory);
    beacon(*manager, filled(0xEE), 0);
    manager->setLocalSequenceNumbers(0x000100);
    (void)manager->send(toNode());
    (void)manager->send(toNode());
    pmesh::OutgoingMessage appKeyAdd = toNode();  // 20 bytes: two segments
    appKeyAdd.accessPayload = dizodi::mesh::test::hex("0056341263964771734fbd76e3b40519d1d94a48");
    (void)manager->send(appKeyAdd);
    queue->runReady();
    EXPECT_EQ(sentSequences(0), (std::vector<std::uint32_t>{0x000100, 0x000101, 0x000102, 0x000103}));
    ASSERT_EQ(transmitter->networkPdus.size(), 4u);
    for (std::size_t segment : {2u, 3u}) {
      const auto opened = net::decodeNetworkPdu(keys, 0, transmitter->networkPdus[segment]);
      ASSERT_TRUE(opened && opened->transportPdu.size() > 4);
      const auto& lower = opened->transportPdu;
      EXPECT_EQ(lower[0] & 0x80, 0x80) << segment;                               // SEG
      EXPECT_EQ(((lower[1] & 0x7F) << 6) | (lower[2] >> 2), 0x0102) << segment;  // SeqZero
    }
  }
}

TEST_F(MeshNetworkManagerTest, RefusalsAndAdvertisementChecks) {
  auto manager = makeManager();
  EXPECT_EQ(errorText(manager->addNetworkKey(filled(1), 0x1000, "x")), std::optional<std::string>(kKeyIndexOutOfRange));
  EXPECT_EQ(errorText(manager->addNetworkKey(filled(1), 0, "x")), std::optional<std::string>(kKeyIndexTaken));
  EXPECT_EQ(errorText(manager->addApplicationKey(filled(1), 0, "x")), std::optional<std::string>(kKeyIndexTaken));
  EXPECT_EQ(errorText(manager->addApplicationKey(filled(1), 0x1000, "x")),
            std::optional<std::string>(kKeyIndexOutOfRange));
  EXPECT_EQ(errorText(manager->assignProvisionerAddress(5)), std::optional<std::string>(kAddressTaken));
  EXPECT_EQ(errorText(manager->assignProvisionerAddress(0x8000)), std::optional<std::string>(kAddressOutOfRange));
  auto message = toNode();
  message.appKeyIndex = 9;
  EXPECT_EQ(errorText(manager->send(message)), std::optional<std::string>(kNoApplicationKey));
  message = toNode();
  message.destination = 6;
  EXPECT_EQ(errorText(manager->send(message)), std::optional<std::string>(kNoDeviceKey));
  EXPECT_EQ(manager->node(5)->deviceKey, filled(0x11));
  EXPECT_EQ(manager->nextFreeUnicastAddress(2), 1);
  EXPECT_FALSE(manager->isUnicastRangeFree(4, 2));
  EXPECT_FALSE(manager->isUnicastRangeFree(0x7FFF, 2));

  EXPECT_TRUE(manager->matchesNetworkId(pmesh::Bytes(keys.networkId.begin(), keys.networkId.end())));
  EXPECT_FALSE(manager->matchesNetworkId(pmesh::Bytes(8, 0x00)));
  const pmesh::Bytes random(8, 0x3C);
  const auto hash = net::nodeIdentityHash(keys, random, 5);
  EXPECT_TRUE(manager->matchesNodeIdentity(pmesh::Bytes(hash.begin(), hash.end()), random));
  const auto other = net::nodeIdentityHash(keys, random, 6);
  EXPECT_FALSE(manager->matchesNodeIdentity(pmesh::Bytes(other.begin(), other.end()), random));

  // A segmented message still waiting for its acknowledgement fails once when
  // the network changes under it.
  beacon(*manager, filled(0xEE), 0);
  message = toNode();
  message.segmented = true;
  const auto inFlight = manager->send(message);
  queue->runReady();
  EXPECT_TRUE(manager->assignProvisionerAddress(0x2711).ok());
  queue->advance(60s);
  EXPECT_EQ(
      delegate->failed,
      (std::vector<std::pair<pmesh::MessageHandle, std::string>>{{inFlight.value(), std::string(kNetworkChanged)}}));
  EXPECT_TRUE(delegate->sent.empty());

  // Saved in the data folder, readable by the user only.
  ASSERT_TRUE(manager->save().ok());
  struct stat st {};
  ASSERT_EQ(::stat((folder.path() / "MeshNetwork.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A new network comes with a random primary network key; when no random key
// can be made it has none and says so, rather than one anyone could guess.
TEST_F(MeshNetworkManagerTest, ANewNetworkHasARandomKeyOrNone) {
  struct Lines : pmesh::StackLogger {
    std::vector<std::string> lines;
    void log(std::string_view, int level, std::string_view message) override {
      lines.push_back(std::to_string(level) + " " + std::string(message));
    }
  };
  const std::string kNone = "4 No random network key: the network has none";
  for (bool randomFails : {false, true}) {
    SCOPED_TRACE(randomFails ? "no random bytes" : "random bytes");
    auto lines = std::make_shared<Lines>();
    auto manager = MeshNetworkManager::make(queue.get());
    manager->setLogger(lines);
    {
      std::optional<dizodi::test::FailingRandom> failing;
      if (randomFails) failing.emplace();
      manager->createNetwork("Mesh Network", "MobileApp");
    }
    EXPECT_TRUE(manager->hasNetwork());
    const auto data = manager->provisioningData(5);
    const bool logged = std::find(lines->lines.begin(), lines->lines.end(), kNone) != lines->lines.end();
    if (randomFails) {
      EXPECT_FALSE(data);
      EXPECT_TRUE(logged);
    } else {
      ASSERT_TRUE(data);
      EXPECT_EQ(data->keyIndex, 0);
      EXPECT_NE(data->netKey, crypto::Key{});
      EXPECT_FALSE(logged);
    }
  }
}

// The provisioner's own address is never an element of a node the manager
// or its network file knows: with every other address of the band taken by
// nodes, it is the one left. In memory it is drawn for the network; with the
// stores it is kept, and its numbers go on.
TEST_F(MeshNetworkManagerTest, OwnAddressIsNeverAKnownNodeElement) {
  // Nodes of up to 255 elements over the band but `free`, given to `add`.
  auto coverBandBut = [](std::uint16_t free, const std::function<void(std::uint16_t, std::uint8_t)>& add) {
    for (std::uint32_t a = store::kFirstOwnSource; a <= store::kLastOwnSource;) {
      if (a == free) {
        ++a;
        continue;
      }
      const std::uint32_t stop = a < free ? free : store::kLastOwnSource + 1u;
      const std::uint32_t count = std::min<std::uint32_t>(255, stop - a);
      add(static_cast<std::uint16_t>(a), static_cast<std::uint8_t>(count));
      a += count;
    }
  };
  auto withHubKey = [&](std::shared_ptr<MeshNetworkManager> manager) {
    manager->createNetwork("Mesh Network", "MobileApp");
    manager->removeAllNetworkKeys();
    EXPECT_TRUE(manager->addNetworkKey(filled(0xEE), 0, "Network key").ok());
    return manager;
  };

  auto inMemory = withHubKey(MeshNetworkManager::make(queue.get()));
  std::uint8_t uuid = 0;
  coverBandBut(0x7000, [&](std::uint16_t address, std::uint8_t elements) {
    inMemory->addProvisionedNode({0x01, ++uuid}, address, elements, filled(0x11));
  });
  EXPECT_TRUE(inMemory->assignOwnProvisionerAddress().ok());
  EXPECT_EQ(inMemory->provisionerAddress(), 0x7000);

  store::StoredNetwork known;
  known.name = "Mesh Network";
  known.provisionerName = "MobileApp";
  known.networkKeys = {pmesh::KeyRecord{0, "Network key", filled(0xEE)}};
  uuid = 0;
  coverBandBut(12345, [&](std::uint16_t address, std::uint8_t elements) {
    pmesh::Node node;
    node.uuid = {0x02, ++uuid};
    node.unicastAddress = address;
    node.elementCount = elements;
    node.deviceKey = filled(0x11);
    known.nodes.push_back(node);
  });
  auto networkFile = std::make_shared<store::NetworkStore>(folder.path());
  ASSERT_FALSE(networkFile->save(known));
  auto sequences = std::make_shared<store::SequenceStore>(folder.path());
  auto stored = withHubKey(MeshNetworkManager::make(queue.get(), networkFile, sequences));
  EXPECT_TRUE(stored->assignOwnProvisionerAddress().ok());
  EXPECT_EQ(stored->provisionerAddress(), 12345);
  auto ceiling = sequences->storedCeiling(keys.networkId, 12345);
  ASSERT_TRUE(ceiling.ok());
  EXPECT_LT(ceiling.value(), store::kFirstSequenceLimit);

  // The next manager of the folder (the file now without those nodes) keeps it.
  ASSERT_TRUE(stored->save().ok());
  auto later = withHubKey(MeshNetworkManager::make(queue.get(), networkFile, sequences));
  EXPECT_TRUE(later->assignOwnProvisionerAddress().ok());
  EXPECT_EQ(later->provisionerAddress(), 12345);
}

}  // namespace
}  // namespace dizodi::mesh::stack
