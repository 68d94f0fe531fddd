// The proxy connection: manual and automatic mode, the proxy list, what it
// reports to its delegate and which proxy carries a PDU, on the simulated
// stack's proxy bearers.
#include "dizodi/mesh/network_connection.h"

#include <gtest/gtest.h>

#include "dizodi/platform/key_value_store.h"

#include "support/manual_scheduler.h"
#include "support/result_text.h"
#include "support/scoped_settings.h"
#include "support/simulated_mesh.h"

namespace {

using dizodi::test::errorText;

using namespace dizodi;
namespace pmesh = platform::mesh;
using Bytes = std::vector<std::uint8_t>;

// Serves as both delegates of the connection and writes into one list, so the tests check the
// order of open, close and data reports together. A close with an error appends its text; a data
// report keeps the length, not the bytes.
struct Events : pmesh::BearerDelegate, pmesh::BearerDataDelegate {
  std::vector<std::string> seen;
  void bearerDidOpen(pmesh::Bearer&) override { seen.push_back("open"); }
  void bearerDidClose(pmesh::Bearer&, const std::optional<std::string>& e) override {
    seen.push_back(e ? "close " + *e : "close");
  }
  void bearerDidDeliver(pmesh::Bearer&, const Bytes& data, pmesh::PduType) override {
    seen.push_back("data " + std::to_string(data.size()));
  }
};

class NetworkConnectionTest : public ::testing::Test {
 protected:
  // The process's store for the test; the one before it comes back after.
  test::ScopedKeyValueStore store_{std::make_shared<platform::MemoryKeyValueStore>()};
  // The network and its key exist before the connection is made, since automatic mode matches
  // advertisements against this network. The central is taken as the newest one on the adapter, so
  // it must be fetched right after make(), before anything else creates one.
  void SetUp() override {
    manager = std::dynamic_pointer_cast<test::SimulatedNetworkManager>(stack->makeNetworkManager("MeshNetwork.json"));
    manager->createNetwork("Mesh Network", "MobileApp");
    ASSERT_TRUE(manager->addNetworkKey(pmesh::Key{1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, "Network key").ok());
    connection = KVXNetworkConnection::make(manager);
    connection->setDelegate(events);
    connection->setDataDelegate(events);
    central = std::dynamic_pointer_cast<test::SimulatedCentral>(bt->centrals().back().lock());
  }

  // The node is kept in nodes, in order of creation, so tests can look at its writes later by
  // index. The opening completes on the queue, hence the pump; with open false the caller gets a
  // bearer that it must open itself.
  std::shared_ptr<pmesh::GattBearer> proxyTo(const std::string& id, bool open) {
    auto node = test::SimulatedMeshNode::make(*bt.get(), id, {}, {});
    nodes.push_back(node);
    auto proxy = stack->makeProxyBearer(node->peripheral());
    if (open) {
      proxy->open();
      queue->runReady();
    }
    return proxy;
  }

  test::ScopedManualQueue queue;
  test::SimulatedAdapter::Scoped bt;
  test::SimulatedMeshStack::Scoped stack;
  std::shared_ptr<test::SimulatedNetworkManager> manager;
  std::shared_ptr<KVXNetworkConnection> connection;
  std::shared_ptr<test::SimulatedCentral> central;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::vector<std::shared_ptr<test::SimulatedMeshNode>> nodes;
};

TEST_F(NetworkConnectionTest, ModeIsReadAtEachDecision) {
  // Nothing stored: automatic; open() scans for the proxy service.
  EXPECT_TRUE(KVXNetworkConnection::automaticMode());
  // The connection mode was not stored, and the store is fresh for each test, so this exercises
  // the default.
  connection->open();
  EXPECT_TRUE(central->isScanning());
  EXPECT_EQ(central->scanServices(), (std::vector<std::string>{"1828"}));
  connection->close();
  EXPECT_FALSE(central->isScanning());

  // Manual: never scans, at open, when Bluetooth comes on, when a proxy closes.
  KVXNetworkConnection::storeConnectionMode(false);
  EXPECT_EQ(platform::keyValueStore()->string("connectionMode"), "false");
  connection->open();
  // Switching Bluetooth off and on would restart a scan in automatic mode; here it must not.
  bt->setState(platform::BluetoothState::poweredOff);
  bt->setState(platform::BluetoothState::poweredOn);
  queue->runReady();
  auto proxy = proxyTo("a", true);
  connection->use(proxy);
  proxy->close();
  queue->runReady();
  // The one start counted is the automatic open() at the top; the manual part added none.
  EXPECT_EQ(central->scanStarts(), 1);

  // use() in automatic mode changes nothing: not listed, not closed.
  KVXNetworkConnection::storeConnectionMode(true);
  // The connection is not reopened after the mode changes. That use() already ignores the bearer
  // shows the mode is read from the store at the call.
  auto other = proxyTo("b", true);
  connection->use(other);
  EXPECT_TRUE(connection->proxies().empty());
  EXPECT_TRUE(other->isOpen());
}

// The steps form one scenario, not independent cases: each starts from the proxies and the state
// that the previous one left, so their order must stay.
TEST_F(NetworkConnectionTest, ManualProxies) {
  KVXNetworkConnection::storeConnectionMode(false);
  connection->open();
  const Bytes pdu{0x01, 0x02};

  // What to do and what must hold afterwards. The events are the whole history since the start of
  // the test, because seen is not cleared between steps; a step that reports nothing repeats the
  // list before it.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> events;
    bool open;
    std::size_t listed;
  };
  // Declared outside the table because the lambdas capture them by reference: a is set in the
  // second step and still read two steps later. They are null until their step runs.
  std::shared_ptr<pmesh::GattBearer> a, b, c;
  const std::vector<Step> steps{
      {"send with an empty list fails",
       [&] {
         EXPECT_EQ(errorText(connection->send(pdu, pmesh::PduType::networkPdu)), KVXNetworkConnection::kBearerClosed);
       },
       {},
       false,
       0},
      {"a proxy not yet open is listed; sends still fail; its opening reports the connection open",
       [&] {
         a = proxyTo("a", false);
         connection->use(a);
         EXPECT_EQ(errorText(connection->send(pdu, pmesh::PduType::networkPdu)), KVXNetworkConnection::kBearerClosed);
         a->open();
         queue->runReady();
       },
       {"open"},
       true,
       1},
      {"a second proxy to the same node opening tells nothing; the first open one carries the PDU",
       [&] {
         // A second bearer to a's node (the same identifier).
         b = stack->makeProxyBearer(nodes[0]->peripheral());
         // This bearer is open before use(), but the connection is already open through a, so no
         // second "open" may appear.
         b->open();
         queue->runReady();
         connection->use(b);
         EXPECT_TRUE(connection->send(pdu, pmesh::PduType::networkPdu).ok());
         // The type is refused although an open proxy is available: provisioning PDUs do not
         // travel over this connection.
         EXPECT_EQ(errorText(connection->send(pdu, pmesh::PduType::provisioningPdu)),
                   KVXNetworkConnection::kUnsupportedPduType);
         queue->runReady();
       },
       {"open"},
       true,
       2},
      {"a proxy to another node closes the others, without a close report in between",
       [&] {
         // A different identifier means a different node, so both a and b have to go. With c
         // already open the connection stays open throughout, and the history keeps its single
         // "open".
         c = proxyTo("c", true);
         connection->use(c);
         queue->runReady();
         EXPECT_FALSE(a->isOpen());
       },
       {"open"},
       true,
       1},
      {"close() empties the list at once; the close callback reports the connection closed",
       [&] {
         connection->close();
         // The state follows the bearer's close callback, not the call: isOpen() stays true with
         // an empty list until the queue has run.
         EXPECT_TRUE(connection->isOpen());
         EXPECT_TRUE(connection->proxies().empty());
         queue->runReady();
       },
       {"open", "close"},
       false,
       0},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(events->seen, step.events) << step.name;
    EXPECT_EQ(connection->isOpen(), step.open) << step.name;
    EXPECT_EQ(connection->proxies().size(), step.listed) << step.name;
  }
  // The PDU sent above went through a alone (a's node saw it once).
  EXPECT_EQ(nodes[0]->peripheral()->writes.size(), 1u);
}

TEST_F(NetworkConnectionTest, AutomaticModeTakesTheFirstProxyOfTheNetwork) {
  connection->open();
  auto node = test::SimulatedMeshNode::make(*bt.get(), "p", {}, {});
  auto stranger = test::SimulatedMeshNode::make(*bt.get(), "q", {}, {});
  // Builds a proxy advertisement. The service is listed in both places even when the data is
  // empty, so the second stranger below is found as a proxy and turned down for its missing
  // identity.
  auto ad = [](Bytes data) {
    platform::ble::Advertisement a;
    a.serviceUuids = {"1828"};
    a.serviceData = {{"1828", std::move(data)}};
    return a;
  };
  // Network ID service data is the type byte 0x00 followed by the network's ID, the same layout as
  // the stranger's nine bytes with another ID.
  Bytes networkId{0x00};
  const auto id = manager->networkId();
  networkId.insert(networkId.end(), id.begin(), id.end());

  // The strangers advertise first, so a connection that took whatever proxy it heard would fail
  // here.
  bt->advertise(stranger->peripheral(), ad({0x00, 9, 9, 9, 9, 9, 9, 9, 9}), -50);  // another network
  bt->advertise(stranger->peripheral(), ad({}), -50);                              // no identity
  queue->runReady();
  EXPECT_TRUE(connection->proxies().empty());
  EXPECT_TRUE(central->isScanning());

  bt->advertise(node->peripheral(), ad(networkId), -50);
  queue->runReady();
  ASSERT_EQ(connection->proxies().size(), 1u);
  EXPECT_FALSE(central->isScanning());
  EXPECT_TRUE(connection->isOpen());
  EXPECT_EQ(events->seen, (std::vector<std::string>{"open"}));

  // The proxy drops: the list is empty, the connection closed, scanning again.
  node->peripheral()->disconnect();
  queue->runReady();
  EXPECT_TRUE(connection->proxies().empty());
  EXPECT_FALSE(connection->isOpen());
  EXPECT_TRUE(central->isScanning());
  EXPECT_EQ(events->seen, (std::vector<std::string>{"open", "close"}));
}

}  // namespace
