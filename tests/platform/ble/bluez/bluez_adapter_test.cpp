// The BlueZ backend against a stand-in org.bluez on a private bus: the
// adapter's state, scans, connections and GATT, errors and time-outs.
#include "dizodi/platform/ble/bluez/bluez_adapter.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/private_dbus.h"
#include "support/simulated_bluetooth.h"
#include "support/standin_bluez.h"

namespace {

using dizodi::platform::BluetoothState;
namespace pble = dizodi::platform::ble;
using dizodi::test::SimulatedAdapter;
using dizodi::test::StandInBluez;

// Everything a central and its peripherals report, in order.
struct Recorder : pble::CentralDelegate, pble::PeripheralDelegate {
  std::vector<BluetoothState> states;
  struct Seen {
    std::shared_ptr<pble::Peripheral> peripheral;
    pble::Advertisement ad;
    std::int64_t rssi;
  };
  std::vector<Seen> seen;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, pble::Bytes>> values;

  void centralDidUpdateState(BluetoothState state) override { states.push_back(state); }
  void didDiscover(const std::shared_ptr<pble::Peripheral>& p, const pble::Advertisement& ad,
                   std::int64_t rssi) override {
    seen.push_back({p, ad, rssi});
  }
  void didConnect(const std::shared_ptr<pble::Peripheral>&) override { events.push_back("connect"); }
  void didFailToConnect(const std::shared_ptr<pble::Peripheral>&, const std::optional<std::string>& e) override {
    events.push_back("fail " + e.value_or(""));
  }
  void didDisconnect(const std::shared_ptr<pble::Peripheral>&, const std::optional<std::string>& e) override {
    events.push_back("disconnect " + e.value_or(""));
  }
  void didDiscoverServices(pble::Peripheral&, const std::optional<std::string>& e) override {
    events.push_back("services " + e.value_or(""));
  }
  void didDiscoverCharacteristics(pble::Peripheral&, const std::string& s, const std::optional<std::string>&) override {
    events.push_back("characteristics " + s);
  }
  void didUpdateValue(pble::Peripheral&, const std::string& c, const pble::Bytes& v) override {
    values.emplace_back(c, v);
  }
  void didWriteValue(pble::Peripheral&, const std::string& c, const std::optional<std::string>& e) override {
    events.push_back("wrote " + c + " " + e.value_or(""));
  }
  void isReadyToSendWriteWithoutResponse(pble::Peripheral&) override { events.push_back("ready"); }

  bool has(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
  std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
};

class BluezAdapterTest : public ::testing::Test {
 protected:
  // Starts the stand-in service (the bus alone has no org.bluez).
  void startBluez() { bluez = std::make_unique<StandInBluez>(*sim, bus.address()); }

  // The backend on the private bus, with one central recorded by `rec`.
  void startBackend(std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
    adapter = pble::makeBluezAdapter(bus.address(), pble::BluezOptions{timeout});
    ASSERT_TRUE(adapter);
    adapter->watchState([this](BluetoothState s) { watched.push_back(s); });
    central = adapter->makeCentral();
    central->setDelegate(rec);
  }

  bool until(const std::function<bool()>& done) { return queue->runUntil(done); }

  // A device advertising the Wi-Fi+BLE service, connected with its services found.
  std::shared_ptr<dizodi::test::SimulatedPeripheral> connectedDevice() {
    auto dev = sim->addPeripheral("A4:C1:38:01:02:03", "dev");
    dev->addService("6B76", {"6B01", "6B02"});
    central->scanForPeripherals({"6B76"});
    EXPECT_TRUE(until([&] { return bluez->discovering(); }));
    sim->advertise(dev, advertisement(), -60);
    EXPECT_TRUE(until([&] { return !rec->seen.empty(); }));
    peripheral = rec->seen.front().peripheral;
    peripheral->setDelegate(rec);
    central->connect(peripheral);
    EXPECT_TRUE(until([&] { return rec->has("connect"); }));
    peripheral->discoverServices();
    EXPECT_TRUE(until([&] { return rec->has("services "); }));
    peripheral->discoverCharacteristics("6B76");
    EXPECT_TRUE(until([&] { return rec->has("characteristics 6B76"); }));
    return dev;
  }

  static pble::Advertisement advertisement() {
    pble::Advertisement ad;
    ad.localName = "dev";
    ad.serviceUuids = {"6B76"};
    ad.manufacturerData = pble::Bytes{0x11, 0x02, 0xAA, 0xBB};
    return ad;
  }

  dizodi::test::ScopedManualQueue queue;
  dizodi::test::PrivateDbus bus;
  std::shared_ptr<SimulatedAdapter> sim = std::make_shared<SimulatedAdapter>();
  std::unique_ptr<StandInBluez> bluez;
  std::shared_ptr<dizodi::platform::BluetoothAdapter> adapter;
  std::shared_ptr<pble::Central> central;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<pble::Peripheral> peripheral;
  std::vector<BluetoothState> watched;
};

TEST_F(BluezAdapterTest, StateFollowsTheServiceTheAdapterAndItsPower) {
  startBackend();
  ASSERT_TRUE(until([&] { return !watched.empty() && watched.back() == BluetoothState::unsupported; }));

  startBluez();
  ASSERT_TRUE(until([&] { return watched.back() == BluetoothState::poweredOn; }));
  EXPECT_EQ(central->state(), BluetoothState::poweredOn);

  bluez->setPowered(false);
  ASSERT_TRUE(until([&] { return watched.back() == BluetoothState::poweredOff; }));
  bluez->setPowered(true);
  ASSERT_TRUE(until([&] { return watched.back() == BluetoothState::poweredOn; }));
  bluez->removeAdapter();
  ASSERT_TRUE(until([&] { return watched.back() == BluetoothState::unsupported; }));
  bluez->addAdapter();
  ASSERT_TRUE(until([&] { return watched.back() == BluetoothState::poweredOn; }));

  // The central's delegate heard the same changes.
  EXPECT_EQ(rec->states, (std::vector<BluetoothState>{BluetoothState::unsupported, BluetoothState::poweredOn,
                                                      BluetoothState::poweredOff, BluetoothState::poweredOn,
                                                      BluetoothState::unsupported, BluetoothState::poweredOn}));

  // The service going away is the adapter going away.
  bluez.reset();
  ASSERT_TRUE(until([&] { return watched.back() == BluetoothState::unsupported; }));
}

TEST_F(BluezAdapterTest, SignalsFromAnotherSenderAreIgnored) {
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return !watched.empty() && watched.back() == BluetoothState::poweredOn; }));

  // Another client claims the adapter lost power.
  auto impostor = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto object = sdbus::createObject(*impostor, "/org/bluez/hci0");
  object->emitSignal("PropertiesChanged")
      .onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string("org.bluez.Adapter1"),
                     std::map<std::string, sdbus::Variant>{{"Powered", sdbus::Variant(false)}},
                     std::vector<std::string>{});
  // The real service then speaks; its signal arrives after the impostor's.
  bluez->setPowered(true);
  sim->setState(BluetoothState::poweredOn);
  auto dev = sim->addPeripheral("A4:C1:38:01:02:03", "dev");
  central->scanForPeripherals({});
  ASSERT_TRUE(until([&] { return bluez->discovering(); }));
  sim->advertise(dev, advertisement(), -60);
  ASSERT_TRUE(until([&] { return !rec->seen.empty(); }));
  EXPECT_EQ(std::count(watched.begin(), watched.end(), BluetoothState::poweredOff), 0);
  EXPECT_EQ(central->state(), BluetoothState::poweredOn);
}

TEST_F(BluezAdapterTest, ScanSetsTheFilterAndReportsAdvertisementsInOrder) {
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = sim->addPeripheral("A4:C1:38:01:02:03", "dev");
  auto other = sim->addPeripheral("A4:C1:38:0A:0B:0C", "other");

  central->scanForPeripherals({"6b76"});
  ASSERT_TRUE(until([&] { return bluez->discovering(); }));
  EXPECT_EQ(bluez->filterTransport, "le");
  EXPECT_EQ(bluez->filterUuids, (std::vector<std::string>{"00006b76-0000-1000-8000-00805f9b34fb"}));
  EXPECT_TRUE(bluez->filterDuplicateData);
  EXPECT_EQ(bluez->calls, (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));

  pble::Advertisement unrelated;
  unrelated.serviceUuids = {"1827"};
  sim->advertise(dev, advertisement(), -60);
  sim->advertise(other, unrelated, -40);  // outside the filter
  sim->advertise(dev, advertisement(), -52);
  sim->advertise(dev, advertisement(), -47);
  ASSERT_TRUE(until([&] { return rec->seen.size() == 3; }));
  queue->runReady();
  ASSERT_EQ(rec->seen.size(), 3u);
  EXPECT_EQ(rec->seen[0].rssi, -60);
  EXPECT_EQ(rec->seen[1].rssi, -52);
  EXPECT_EQ(rec->seen[2].rssi, -47);
  // One peripheral object for the device, whatever the number of advertisements.
  EXPECT_EQ(rec->seen[0].peripheral, rec->seen[2].peripheral);
  const auto& ad = rec->seen[0].ad;
  EXPECT_EQ(ad.localName, "dev");
  EXPECT_EQ(ad.serviceUuids, (std::vector<std::string>{"6B76"}));
  EXPECT_EQ(ad.manufacturerData, (pble::Bytes{0x11, 0x02, 0xAA, 0xBB}));  // company id first, as advertised
  EXPECT_EQ(rec->seen[0].peripheral->name(), "dev");

  // Power goes while scanning: the central hears it; scanning resumes with power.
  bluez->setPowered(false);
  ASSERT_TRUE(until([&] { return !rec->states.empty() && rec->states.back() == BluetoothState::poweredOff; }));
  bluez->calls.clear();
  bluez->setPowered(true);
  ASSERT_TRUE(until([&] { return bluez->calls.size() == 2; }));
  EXPECT_EQ(bluez->calls, (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));

  central->stopScan();
  ASSERT_TRUE(until([&] { return !bluez->discovering(); }));
  EXPECT_FALSE(central->isScanning());
}

TEST_F(BluezAdapterTest, ConnectWriteNotifyAndDisconnectByTheApp) {
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = connectedDevice();
  EXPECT_EQ(peripheral->services(), (std::vector<std::string>{"6B76"}));
  EXPECT_EQ(peripheral->characteristics("6B76"), (std::vector<std::string>{"6B01", "6B02"}));
  EXPECT_EQ(peripheral->maximumWriteValueLength(pble::WriteType::withResponse), 20u);

  peripheral->setNotifyValue(true, "6B02");
  ASSERT_TRUE(until([&] { return dev->notifying("6B02"); }));

  peripheral->writeValue({0x01, 0x02}, "6B01", pble::WriteType::withResponse);
  ASSERT_TRUE(until([&] { return rec->has("wrote 6B01 "); }));
  EXPECT_TRUE(peripheral->canSendWriteWithoutResponse());
  peripheral->writeValue({0x03}, "6B01", pble::WriteType::withoutResponse);
  EXPECT_FALSE(peripheral->canSendWriteWithoutResponse());  // until BlueZ took it
  ASSERT_TRUE(until([&] { return rec->has("ready"); }));
  EXPECT_TRUE(peripheral->canSendWriteWithoutResponse());
  ASSERT_EQ(dev->writes.size(), 2u);
  EXPECT_EQ(dev->writes[0].value, (pble::Bytes{0x01, 0x02}));
  EXPECT_EQ(dev->writes[0].type, pble::WriteType::withResponse);
  EXPECT_EQ(dev->writes[1].value, (pble::Bytes{0x03}));
  EXPECT_EQ(dev->writes[1].type, pble::WriteType::withoutResponse);

  ASSERT_TRUE(dev->notify("6B02", {0xAB, 0xCD}));
  ASSERT_TRUE(dev->notify("6B02", {0xEF}));
  ASSERT_TRUE(until([&] { return rec->values.size() == 2; }));
  EXPECT_EQ(rec->values[0], (std::pair<std::string, pble::Bytes>{"6B02", {0xAB, 0xCD}}));
  EXPECT_EQ(rec->values[1], (std::pair<std::string, pble::Bytes>{"6B02", {0xEF}}));

  central->cancelPeripheralConnection(peripheral);
  ASSERT_TRUE(until([&] { return !dev->connected(); }));
  queue->runReady();
  EXPECT_EQ(rec->count("disconnect "), 1u);
  EXPECT_FALSE(peripheral->canSendWriteWithoutResponse());
}

TEST_F(BluezAdapterTest, AValueAloneAndAValueWithOtherPropertiesArriveInOrder) {
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = connectedDevice();
  peripheral->setNotifyValue(true, "6B02");
  ASSERT_TRUE(until([&] { return dev->notifying("6B02"); }));
  const auto path = bluez->characteristicPath(*dev, "6B02");
  ASSERT_FALSE(path.empty());
  const auto send = bluez->valueSender(path);
  // A characteristic BlueZ never showed, on the same service.
  const auto sendUnknown = bluez->valueSender(path.substr(0, path.rfind('/')) + "/char0fff");

  send({0x01});
  sendUnknown({0xEE});
  bluez->changeValueAndMtu(path, {0x02}, 185);  // the value and the MTU in one signal
  send({0x03});
  ASSERT_TRUE(until([&] { return rec->values.size() >= 3; }));
  queue->runReady();
  using Value = std::pair<std::string, pble::Bytes>;
  EXPECT_EQ(rec->values, (std::vector<Value>{{"6B02", {0x01}}, {"6B02", {0x02}}, {"6B02", {0x03}}}));
  // The other property of the joint change was taken as well.
  EXPECT_EQ(peripheral->maximumWriteValueLength(pble::WriteType::withResponse), 182u);
}

TEST_F(BluezAdapterTest, ACharacteristicShownAgainAtItsPathIsNamedAfterItsNewSelf) {
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = connectedDevice();
  const auto path = bluez->characteristicPath(*dev, "6B01");
  bluez->valueSender(path)({0x01});
  ASSERT_TRUE(until([&] { return rec->values.size() == 1; }));

  // The device goes and comes back with its characteristics in the other
  // order: the same path now holds 6B02.
  bluez->removeDevice(*dev);
  ASSERT_TRUE(until([&] { return rec->count("disconnect device removed") == 1; }));
  auto back = sim->addPeripheral("A4:C1:38:01:02:03", "dev");
  back->addService("6B76", {"6B02", "6B01"});
  sim->advertise(back, advertisement(), -60);
  ASSERT_TRUE(until([&] { return rec->seen.size() == 2; }));
  ASSERT_EQ(rec->seen.back().peripheral, peripheral);
  central->connect(peripheral);
  ASSERT_TRUE(until([&] { return rec->count("connect") == 2; }));
  peripheral->discoverServices();
  ASSERT_TRUE(until([&] { return rec->count("services ") == 2; }));
  ASSERT_EQ(bluez->characteristicPath(*back, "6B02"), path);

  bluez->valueSender(path)({0x02});
  ASSERT_TRUE(until([&] { return rec->values.size() == 2; }));
  using Value = std::pair<std::string, pble::Bytes>;
  EXPECT_EQ(rec->values, (std::vector<Value>{{"6B01", {0x01}}, {"6B02", {0x02}}}));
}

TEST_F(BluezAdapterTest, DisconnectByTheDeviceOrItsRemovalIsReportedOnce) {
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = connectedDevice();
  dev->disconnect();
  ASSERT_TRUE(until([&] { return rec->count("disconnect disconnected") == 1; }));

  // Connected again, then the adapter goes away under the connection.
  central->connect(peripheral);
  ASSERT_TRUE(until([&] { return rec->count("connect") == 2; }));
  bluez.reset();
  ASSERT_TRUE(until([&] { return rec->count("disconnect org.bluez went away") == 1; }));
  queue->runReady();
  EXPECT_EQ(rec->count("disconnect disconnected") + rec->count("disconnect org.bluez went away"), 2u);
}

TEST_F(BluezAdapterTest, RemovedDevicesLeaveNothingBehind) {
  // A long scan among rotating random addresses: every device is advertised
  // once and then removed by BlueZ.
  struct Counter : pble::CentralDelegate {
    std::size_t seen = 0;
    std::vector<std::weak_ptr<pble::Peripheral>> reported;  // every peripheral, unheld
    std::shared_ptr<pble::Peripheral> keep;                 // the one the app holds
    bool keepNext = false;
    void didDiscover(const std::shared_ptr<pble::Peripheral>& p, const pble::Advertisement&, std::int64_t) override {
      ++seen;
      reported.push_back(p);
      if (std::exchange(keepNext, false)) keep = p;
    }
  };
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto counter = std::make_shared<Counter>();
  central->setDelegate(counter);
  central->scanForPeripherals({});
  ASSERT_TRUE(until([&] { return bluez->discovering(); }));

  std::size_t made = 0;
  // Each wait below ends on the backend's report, however long a loaded
  // machine takes for a batch; its bound only stops a hang.
  const auto reported = [&](const std::function<bool()>& done) {
    return queue->runUntil(done, std::chrono::minutes(5));
  };
  // Advertises `count` new devices and removes them; the backend has read
  // every removal once it reports the device advertised after them, and the
  // last one once it let go of that device's peripheral.
  auto churn = [&](std::size_t count) {
    constexpr std::size_t kBatch = 250;
    for (std::size_t done = 0; done < count; done += kBatch) {
      std::vector<std::shared_ptr<dizodi::test::SimulatedPeripheral>> batch;
      for (std::size_t i = 0; i < kBatch; ++i) {
        char id[18];
        std::snprintf(id, sizeof id, "C0:00:00:%02X:%02X:%02X", unsigned(made >> 16 & 0xFF), unsigned(made >> 8 & 0xFF),
                      unsigned(made & 0xFF));
        ++made;
        batch.push_back(sim->addPeripheral(id));
        sim->advertise(batch.back(), advertisement(), -70);
      }
      const auto expected = counter->seen + kBatch;
      ASSERT_TRUE(reported([&] { return counter->seen == expected; }));
      for (const auto& dev : batch) bluez->removeDevice(*dev);
    }
    auto last = sim->addPeripheral("C1:00:00:00:00:01");
    sim->advertise(last, advertisement(), -70);
    const auto expected = counter->seen + 1;
    ASSERT_TRUE(reported([&] { return counter->seen == expected; }));
    bluez->removeDevice(*last);
    ASSERT_TRUE(reported([&] { return counter->reported.back().expired(); }));
  };

  churn(500);
  const auto before = pble::bluezKeptEntries(*adapter);
  ASSERT_GT(before, 0U);  // the adapter's own object at least
  churn(10000);
  // Nothing of the removed devices stays: not their peripherals, not what the
  // backend keeps by their paths.
  EXPECT_EQ(
      std::count_if(counter->reported.begin(), counter->reported.end(), [](const auto& p) { return !p.expired(); }), 0);
  EXPECT_EQ(pble::bluezKeptEntries(*adapter), before);
  counter->reported.clear();

  // A peripheral the app holds outlives its device, and is the device's again
  // when the device comes back.
  auto dev = sim->addPeripheral("C2:00:00:00:00:02");
  counter->keepNext = true;
  sim->advertise(dev, advertisement(), -70);
  ASSERT_TRUE(reported([&] { return counter->keep != nullptr; }));
  bluez->removeDevice(*dev);
  const std::weak_ptr<pble::Peripheral> held = counter->keep;
  sim->advertise(dev, advertisement(), -70);
  const auto expected = counter->seen + 1;
  counter->keepNext = true;
  ASSERT_TRUE(reported([&] { return counter->seen == expected; }));
  EXPECT_EQ(counter->keep, held.lock());
}

TEST_F(BluezAdapterTest, AnErrorAnswerKeepsBluezErrorNameAndNoValue) {
  dizodi::test::LogCapture log;
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = connectedDevice();
  bluez->failWith["WriteValue"] = "org.bluez.Error.NotPermitted";
  peripheral->writeValue({'s', 'e', 'c', 'r', 'e', 't'}, "6B01", pble::WriteType::withResponse);
  ASSERT_TRUE(until([&] { return rec->has("wrote 6B01 org.bluez.Error.NotPermitted"); }));
  EXPECT_TRUE(log.contains("WriteValue failed: org.bluez.Error.NotPermitted"));
  EXPECT_FALSE(log.contains("secret"));

  bluez->failWith["Connect"] = "org.bluez.Error.Failed";
  central->cancelPeripheralConnection(peripheral);
  ASSERT_TRUE(until([&] { return rec->count("disconnect ") == 1; }));
  central->connect(peripheral);
  ASSERT_TRUE(until([&] { return rec->has("fail org.bluez.Error.Failed"); }));
}

// BlueZ refusing to start or stop a characteristic's notifications: the
// refusal is logged with its name and nothing else comes of it; the link
// goes on as it was.
TEST_F(BluezAdapterTest, ARefusedStartOrStopNotifyIsLoggedAndEndsNothing) {
  dizodi::test::LogCapture log;
  startBluez();
  startBackend();
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = connectedDevice();
  std::size_t writes = 0;
  for (bool enable : {true, false}) {
    const std::string verb = enable ? "StartNotify" : "StopNotify";
    SCOPED_TRACE(verb);
    if (!enable) {
      bluez->failWith.clear();
      peripheral->setNotifyValue(true, "6B02");
      ASSERT_TRUE(until([&] { return dev->notifying("6B02"); }));
    }
    bluez->failWith[verb] = "org.bluez.Error.NotSupported";
    auto expected = rec->events;
    peripheral->setNotifyValue(enable, "6B02");
    ASSERT_TRUE(until([&] { return log.contains(verb + " failed: org.bluez.Error.NotSupported"); }));
    // A write answered afterwards comes behind anything the refusal set off.
    peripheral->writeValue({0x01}, "6B01", pble::WriteType::withResponse);
    ++writes;
    ASSERT_TRUE(until([&] { return rec->count("wrote 6B01 ") == writes; }));
    queue->runReady();
    expected.push_back("wrote 6B01 ");
    EXPECT_EQ(rec->events, expected);
    EXPECT_EQ(dev->notifying("6B02"), !enable);
    EXPECT_TRUE(dev->connected());
  }
}

TEST_F(BluezAdapterTest, ACallNeverAnsweredTimesOutOnce) {
  constexpr auto kCallLimit = std::chrono::milliseconds(300);
  startBluez();
  startBackend(kCallLimit);
  ASSERT_TRUE(until([&] { return central->state() == BluetoothState::poweredOn; }));
  auto dev = connectedDevice();
  bluez->silent.insert("WriteValue");
  peripheral->writeValue({0x01}, "6B01", pble::WriteType::withResponse);
  auto writes = [&](const std::string& characteristic) {
    std::vector<std::string> out;
    std::copy_if(rec->events.begin(), rec->events.end(), std::back_inserter(out),
                 [&](const std::string& e) { return e.starts_with("wrote " + characteristic); });
    return out;
  };
  ASSERT_TRUE(until([&] { return !writes("6B01").empty(); }));

  // Nothing more comes for it. What the time-out set off runs and the manual
  // clock goes past the call's limit; then a write of the other
  // characteristic, also never answered, goes out behind anything the first
  // one set off (an answer, a call made again), and its own time-out comes
  // back behind whatever those could still bring.
  queue->runReady();
  queue->advance(kCallLimit + std::chrono::milliseconds(1));
  peripheral->writeValue({0x02}, "6B02", pble::WriteType::withResponse);
  ASSERT_TRUE(until([&] { return !writes("6B02").empty(); }));
  queue->runReady();
  const auto first = writes("6B01");
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  EXPECT_TRUE(first[0].starts_with("wrote 6B01 org.freedesktop.DBus.Error.")) << first[0];
  EXPECT_EQ(writes("6B02").size(), 1u);
}

TEST(BluezAdapterDenied, ABusThatRefusesTheCallsMeansUnauthorized) {
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::PrivateDbus bus(/*denyBluez=*/true);
  auto sim = std::make_shared<SimulatedAdapter>();
  StandInBluez bluez(*sim, bus.address());
  auto adapter = pble::makeBluezAdapter(bus.address());
  ASSERT_TRUE(adapter);
  std::vector<BluetoothState> watched;
  adapter->watchState([&](BluetoothState s) { watched.push_back(s); });
  ASSERT_TRUE(queue->runUntil([&] { return !watched.empty() && watched.back() == BluetoothState::unauthorized; }));
}

}  // namespace
