// The stack's GATT bearers on a simulated peripheral: opening, Proxy SAR at
// the default write length (ATT MTU 23), waiting for write readiness, an
// abandoned reassembly, one shared connection per peripheral, and the open
// limit, also through the BlueZ backend.
#include <gtest/gtest.h>

#include "dizodi/platform/ble/bluez/bluez_adapter.h"
#include "dizodi/mesh/internal/stack/gatt_bearer.h"

#include "mesh/mesh_hex.h"
#include "support/manual_scheduler.h"
#include "support/private_dbus.h"
#include "support/result_text.h"
#include "support/simulated_bluetooth.h"
#include "support/standin_bluez.h"

namespace dizodi::mesh::stack {
namespace {

using dizodi::test::errorText;

using namespace std::chrono_literals;
using test::hex;
using test::toHex;

struct Recorder : pmesh::BearerDelegate, pmesh::BearerDataDelegate {
  int opened = 0;
  std::vector<std::optional<std::string>> closed;
  std::vector<std::pair<std::string, pmesh::PduType>> delivered;
  void bearerDidOpen(pmesh::Bearer&) override { ++opened; }
  void bearerDidClose(pmesh::Bearer&, const std::optional<std::string>& error) override { closed.push_back(error); }
  void bearerDidDeliver(pmesh::Bearer&, const pmesh::Bytes& data, pmesh::PduType type) override {
    delivered.emplace_back(toHex(data), type);
  }
};

class MeshGattBearerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peripheral = bt->addPeripheral("mesh-device");
    peripheral->addService("1827", {"2ADB", "2ADC"});
    peripheral->addService("1828", {"2ADD", "2ADE"});
  }
  std::shared_ptr<MeshGattBearer> opened(MeshGattBearer::Kind kind, const std::shared_ptr<Recorder>& recorder) {
    auto bearer = MeshGattBearer::make(queue.get(), peripheral, kind);
    bearer->setDelegate(recorder);
    bearer->setDataDelegate(recorder);
    bearer->open();
    queue->runReady();
    return bearer;
  }
  std::vector<std::string> writesTo(const std::string& characteristic) const {
    std::vector<std::string> out;
    for (const auto& w : peripheral->writes) {
      EXPECT_EQ(w.type, platform::ble::WriteType::withoutResponse);
      if (w.characteristic == characteristic) out.push_back(toHex(w.value));
    }
    return out;
  }

  dizodi::test::ScopedManualQueue queue;
  dizodi::test::SimulatedAdapter::Scoped bt;
  std::shared_ptr<dizodi::test::SimulatedPeripheral> peripheral;
};

// The provisioning Public Key PDU (type 03 and 64 key bytes) at MTU 23.
const std::vector<std::string> kPublicKeyWrites{
    "4303000102030405060708090a0b0c0d0e0f1011",
    "8312131415161718191a1b1c1d1e1f2021222324",
    "8325262728292a2b2c2d2e2f3031323334353637",
    "c338393a3b3c3d3e3f",
};

pmesh::Bytes publicKeyPdu() {
  pmesh::Bytes pdu{0x03};
  for (std::uint8_t i = 0; i < 64; ++i) pdu.push_back(i);
  return pdu;
}

TEST_F(MeshGattBearerTest, SplitsAndJoinsThePublicKeyAtMtu23AndWaitsForReadiness) {
  auto recorder = std::make_shared<Recorder>();
  auto bearer = opened(MeshGattBearer::Kind::provisioning, recorder);
  ASSERT_EQ(recorder->opened, 1);
  EXPECT_TRUE(bearer->isOpen());
  EXPECT_TRUE(peripheral->notifying("2ADC"));
  EXPECT_EQ(errorText(bearer->send({0x00}, pmesh::PduType::networkPdu)), std::optional<std::string>(kUnsupportedPdu));

  // Two writes fit the queue now; the rest follow when the peripheral is ready.
  peripheral->writeWithoutResponseBudget = 2;
  EXPECT_TRUE(bearer->send(publicKeyPdu(), pmesh::PduType::provisioningPdu).ok());
  EXPECT_EQ(writesTo("2ADB"), std::vector<std::string>(kPublicKeyWrites.begin(), kPublicKeyWrites.begin() + 2));
  peripheral->becomeReadyToWrite();
  queue->runReady();
  EXPECT_EQ(writesTo("2ADB"), kPublicKeyWrites);

  // The device's key comes back the same way, whole and typed.
  for (const auto& segment : kPublicKeyWrites) peripheral->notify("2ADC", hex(segment));
  queue->runReady();
  ASSERT_EQ(recorder->delivered.size(), 1u);
  EXPECT_EQ(recorder->delivered[0].first, toHex(publicKeyPdu()));
  EXPECT_EQ(recorder->delivered[0].second, pmesh::PduType::provisioningPdu);
  EXPECT_EQ(bearer->droppedMessages(), 0u);
}

TEST_F(MeshGattBearerTest, AbandonedOrOutOfOrderSegmentsAreDropped) {
  auto recorder = std::make_shared<Recorder>();
  auto bearer = opened(MeshGattBearer::Kind::proxy, recorder);
  ASSERT_TRUE(bearer->isOpen());
  // A first segment whose message never ends: dropped 20 s later.
  peripheral->notify("2ADE", hex("40 0102030405"));
  queue->runReady();
  queue->advance(19s);
  EXPECT_EQ(bearer->droppedMessages(), 0u);
  queue->advance(1s);
  EXPECT_EQ(bearer->droppedMessages(), 1u);
  // A continuation or last segment without a first one.
  peripheral->notify("2ADE", hex("80 0607"));
  peripheral->notify("2ADE", hex("c0 0809"));
  queue->runReady();
  EXPECT_EQ(bearer->droppedMessages(), 3u);
  EXPECT_TRUE(recorder->delivered.empty());
  // A provisioning PDU is not the proxy bearer's; a beacon is.
  peripheral->notify("2ADE", hex("03 0005"));
  peripheral->notify("2ADE", hex("01 01aa"));
  queue->runReady();
  ASSERT_EQ(recorder->delivered.size(), 1u);
  EXPECT_EQ(recorder->delivered[0], std::make_pair(std::string("01aa"), pmesh::PduType::meshBeacon));
}

TEST_F(MeshGattBearerTest, BearersOfOnePeripheralShareOneConnection) {
  auto provisioning = std::make_shared<Recorder>();
  auto proxy = std::make_shared<Recorder>();
  auto pbGatt = opened(MeshGattBearer::Kind::provisioning, provisioning);
  auto proxyBearer = opened(MeshGattBearer::Kind::proxy, proxy);
  EXPECT_EQ(provisioning->opened, 1);
  EXPECT_EQ(proxy->opened, 1);
  EXPECT_EQ(peripheral->connectCount(), 1);
  // Closing one keeps the connection for the other.
  pbGatt->close();
  queue->runReady();
  EXPECT_EQ(provisioning->closed, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(peripheral->connected());
  EXPECT_TRUE(proxyBearer->isOpen());
  // A dropped connection is reported once to the bearer that had it open.
  peripheral->disconnect();
  queue->runReady();
  EXPECT_EQ(proxy->closed, (std::vector<std::optional<std::string>>{std::string("link lost")}));
  EXPECT_EQ(provisioning->closed.size(), 1u);
  EXPECT_FALSE(proxyBearer->isOpen());
  EXPECT_EQ(errorText(proxyBearer->send({0x00}, pmesh::PduType::networkPdu)),
            std::optional<std::string>(kBearerClosed));
  // Reopened: a new connection.
  proxyBearer->open();
  queue->runReady();
  EXPECT_EQ(proxy->opened, 2);
  EXPECT_EQ(peripheral->connectCount(), 2);
  // The adapter powering off ends it too.
  bt->setState(platform::BluetoothState::poweredOff);
  queue->runReady();
  EXPECT_EQ(proxy->closed.back(), std::optional<std::string>(platform::ble::kLinkPoweredOff));
  EXPECT_FALSE(proxyBearer->isOpen());
  bt->setState(platform::BluetoothState::poweredOn);
  proxyBearer->open();
  queue->runReady();
  EXPECT_EQ(proxy->opened, 3);
  proxyBearer->close();
  queue->runReady();
  EXPECT_FALSE(peripheral->connected());
}

// A bearer closed and opened again before the close is heard: the end of the
// first link speaks neither as the bearer's close (its report is late) nor as
// the central's disconnect (it ends the connection cancelled before), and the
// second link opens and is reported closed once, when it drops.
TEST_F(MeshGattBearerTest, TheEndOfALinkDoesNotSpeakForTheLinkOpenedAfterIt) {
  auto recorder = std::make_shared<Recorder>();
  auto bearer = opened(MeshGattBearer::Kind::provisioning, recorder);
  ASSERT_EQ(recorder->opened, 1);
  bearer->close();
  bearer->open();
  queue->runReady();
  EXPECT_EQ(recorder->opened, 2);
  EXPECT_TRUE(bearer->isOpen());
  EXPECT_TRUE(recorder->closed.empty());
  peripheral->disconnect();
  queue->runReady();
  EXPECT_EQ(recorder->closed, (std::vector<std::optional<std::string>>{std::string("link lost")}));
  EXPECT_EQ(peripheral->connectCount(), 2);
}

// A peripheral without the proxy service, or with it but without its Data In
// or Data Out characteristic: no open, one close with its error, the link let go.
TEST_F(MeshGattBearerTest, APeripheralWithoutTheServiceOrItsCharacteristicsClosesTheBearer) {
  struct Case {
    const char* name;
    const char* service;
    std::vector<std::string> characteristics;
    const char* error;
  };
  const Case cases[] = {
      {"not a proxy", "1827", {"2ADB", "2ADC"}, kServiceNotFound},
      {"no Data In", "1828", {"2ADE"}, kCharacteristicsNotFound},
      {"no Data Out", "1828", {"2ADD"}, kCharacteristicsNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = bt->addPeripheral(c.name);
    other->addService(c.service, c.characteristics);
    auto recorder = std::make_shared<Recorder>();
    auto bearer = MeshGattBearer::make(queue.get(), other, MeshGattBearer::Kind::proxy);
    bearer->setDelegate(recorder);
    bearer->open();
    queue->runReady();
    EXPECT_EQ(recorder->opened, 0);
    EXPECT_FALSE(bearer->isOpen());
    EXPECT_EQ(recorder->closed, (std::vector<std::optional<std::string>>{std::string(c.error)}));
    EXPECT_FALSE(other->connected());
    EXPECT_EQ(queue->pendingTimers(), 0u);  // the open limit went with it
  }
}

TEST_F(MeshGattBearerTest, AnOpenThatNeverFinishesClosesOnceAtTheLimit) {
  peripheral->answersServiceDiscovery = false;  // connects, never resolves its services
  for (auto kind : {MeshGattBearer::Kind::provisioning, MeshGattBearer::Kind::proxy}) {
    auto recorder = std::make_shared<Recorder>();
    auto bearer = opened(kind, recorder);
    EXPECT_TRUE(peripheral->connected());
    queue->advance(MeshGattBearer::kOpenLimit - 1ms);
    EXPECT_TRUE(recorder->closed.empty());
    queue->advance(1ms);
    queue->advance(MeshGattBearer::kOpenLimit);
    EXPECT_EQ(recorder->closed, (std::vector<std::optional<std::string>>{std::string(kOpenTimedOut)}));
    EXPECT_EQ(recorder->opened, 0);
    EXPECT_FALSE(peripheral->connected());
  }
  // An open that finishes leaves no limit behind.
  peripheral->answersServiceDiscovery = true;
  auto recorder = std::make_shared<Recorder>();
  auto bearer = opened(MeshGattBearer::Kind::proxy, recorder);
  EXPECT_EQ(recorder->opened, 1);
  EXPECT_EQ(queue->pendingTimers(), 0u);
}

TEST(MeshGattBearerOnBluez, ADeviceThatNeverResolvesItsServicesIsLetGoAtTheLimit) {
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::PrivateDbus bus;
  auto sim = std::make_shared<dizodi::test::SimulatedAdapter>();
  dizodi::test::StandInBluez bluez(*sim, bus.address());
  auto adapter = platform::ble::makeBluezAdapter(bus.address());
  ASSERT_TRUE(adapter);
  platform::setBluetoothAdapter(adapter);
  // The process's adapter goes before the bus, however the test ends.
  struct Uninstall {
    ~Uninstall() { platform::setBluetoothAdapter(nullptr); }
  } uninstall;
  struct Finder : platform::ble::CentralDelegate {
    std::shared_ptr<platform::ble::Peripheral> found;
    void didDiscover(const std::shared_ptr<platform::ble::Peripheral>& p, const platform::ble::Advertisement&,
                     std::int64_t) override {
      found = p;
    }
  };
  auto finder = std::make_shared<Finder>();
  auto central = adapter->makeCentral();
  central->setDelegate(finder);
  ASSERT_TRUE(queue->runUntil([&] { return central->state() == platform::BluetoothState::poweredOn; }));
  central->scanForPeripherals({"1828"});
  ASSERT_TRUE(queue->runUntil([&] { return bluez.discovering(); }));
  auto device = sim->addPeripheral("A4:C1:38:0A:0B:0C", "proxy");
  device->addService("1828", {"2ADD", "2ADE"});
  device->answersServiceDiscovery = false;
  platform::ble::Advertisement ad;
  ad.serviceUuids = {"1828"};
  sim->advertise(device, ad, -60);
  ASSERT_TRUE(queue->runUntil([&] { return finder->found != nullptr; }));
  central->stopScan();

  auto recorder = std::make_shared<Recorder>();
  auto bearer = MeshGattBearer::make(queue.get(), finder->found, MeshGattBearer::Kind::proxy);
  bearer->setDelegate(recorder);
  bearer->open();
  ASSERT_TRUE(queue->runUntil([&] { return device->connected(); }));
  queue->advance(MeshGattBearer::kOpenLimit);
  ASSERT_TRUE(queue->runUntil([&] { return !recorder->closed.empty() && !device->connected(); }));
  queue->advance(MeshGattBearer::kOpenLimit);
  // One more round trip through BlueZ: a second Disconnect goes before the
  // scan's call, and a second close before the news of a device found in it.
  finder->found = nullptr;
  central->scanForPeripherals({"1828"});
  ASSERT_TRUE(queue->runUntil([&] { return bluez.discovering(); }));
  sim->advertise(sim->addPeripheral("A4:C1:38:0A:0B:0D", "marker"), ad, -60);
  ASSERT_TRUE(queue->runUntil([&] { return finder->found != nullptr; }));
  EXPECT_EQ(recorder->closed, (std::vector<std::optional<std::string>>{std::string(kOpenTimedOut)}));
  EXPECT_EQ(std::count(bluez.calls.begin(), bluez.calls.end(), "Disconnect"), 1);
}

}  // namespace
}  // namespace dizodi::mesh::stack
