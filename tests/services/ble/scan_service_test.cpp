// The mesh scan on the simulated adapter: what is listed, in place, the
// time-out on the manual clock, a stale time-out, and Bluetooth off or absent.
#include "dizodi/services/ble/scan_service.h"

#include <chrono>
#include <gtest/gtest.h>
#include <vector>

#include "dizodi/platform/mesh/unprovisioned_device.h"
#include "dizodi/records/ble/advertisement_ids.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/manual_scheduler.h"
#include "support/simulated_bluetooth.h"

namespace {

using dizodi::platform::BluetoothState;
using dizodi::platform::ble::Advertisement;
using Devices = std::vector<KVXMeshScannedDevice>;
using namespace std::chrono_literals;

constexpr const char* kPlug = "FXBMPLUG91343715";    // BM_Plug in the catalogue fixture
constexpr const char* kSwitch = "FXBMSWIT00514505";  // BM_Switch

// Builds an advertisement of the Mesh Provisioning service, 0x1827. Its service data has 18 bytes,
// a 16-byte device UUID and two bytes of OOB information, all filled with uuidByte, so another
// byte stands for another device.
Advertisement unprovisioned(std::optional<std::string> name, std::uint8_t uuidByte = 1) {
  Advertisement ad;
  ad.localName = std::move(name);
  std::vector<std::uint8_t> sd(18, uuidByte);
  ad.serviceData = {{"1827", sd}};
  ad.serviceUuids = {"1827"};
  return ad;
}

// Builds an advertisement of the Mesh Proxy service, 0x1828, which a node sends once it is
// provisioned. It has no service data here.
Advertisement proxy(std::optional<std::string> name) {
  Advertisement ad;
  ad.localName = std::move(name);
  ad.serviceUuids = {"1828"};
  return ad;
}

std::vector<std::optional<std::string>> ids(const Devices& ds) {
  std::vector<std::optional<std::string>> out;
  for (const auto& d : ds) out.push_back(d.id);
  return out;
}

// Records how a scan ended and counts the calls, so that a second completion would show. The
// completion holds a pointer to this object, and the fixture's destructor still runs time-outs
// that are left, so a scan has to complete before its outcome goes out of scope.
struct ScanOutcome {
  std::optional<Devices> list;
  std::optional<KVXError> error;
  int calls = 0;
  dizodi::Completion<Devices> completion() {
    return [this](std::optional<Devices> l, std::optional<KVXError> e) {
      list = std::move(l);
      error = std::move(e);
      ++calls;
    };
  }
};

// Runs the scan service on a simulated adapter and a queue whose time moves only when a test
// advances it. Advertisements reach the service once the queue is run. The service and the central
// are declared last and so destroyed first, before the cache, adapter and queue they use.
class ScanServiceTest : public ::testing::Test {
 protected:
  ScanServiceTest() {
    dizodi::test::loadFixtureCatalogue();
    KVXProductModel plug;
    plug.productID = kPlug;
    // Puts one product into the cache, so that a scanned plug can be matched to its product while
    // other ids find none.
    cache.setProductList({plug});
    service = std::make_shared<KVXBLEScanService>(std::make_shared<KVXBleInstance>(bt.get()), cache, queue.get());
    // The same central the service uses, seen as its simulated type, so tests can check what it
    // scans for and who its delegate is.
    central = std::dynamic_pointer_cast<dizodi::test::SimulatedCentral>(service->centralManager());
  }
  // Lets every scan's time-out run out (an armed timer holds the queue).
  ~ScanServiceTest() override { queue->advance(std::chrono::hours(1)); }

  dizodi::test::ScopedManualQueue queue;
  dizodi::test::SimulatedAdapter::Scoped bt;
  KVXDataManager cache;
  std::shared_ptr<KVXBLEScanService> service;
  std::shared_ptr<dizodi::test::SimulatedCentral> central;
};

TEST_F(ScanServiceTest, UnprovisionedScanListsInPlaceAndEndsAtItsTimeout) {
  service->scanType = {KVXBleDeviceScanType::unprovision{}};
  service->setProductType(std::nullopt);
  int reports = 0;
  ScanOutcome out;
  service->startScan(
      10, [&](const Devices&) { ++reports; }, out.completion());
  EXPECT_EQ(central->scanServices(), std::vector<std::string>{"1827"});

  auto a = bt->addPeripheral("A");
  auto b = bt->addPeripheral("B");
  auto c = bt->addPeripheral("C");
  bt->advertise(a, unprovisioned(kPlug), -70);
  bt->advertise(b, unprovisioned("NOT-IN-CATALOGUE"), -80);  // a name is listed as it stands
  bt->advertise(c, proxy(kPlug), -50);                       // not a provisioning advertisement
  bt->advertise(a, unprovisioned(kPlug), -40);               // in place, fresh rssi
  bt->advertise(b, unprovisioned("NOT-IN-CATALOGUE"), -81);  // unknown type: also in place
  queue->runReady();
  // Five advertisements were sent and the proxy's was ignored. The other four each give a report,
  // including the two that only refresh a listed device.
  EXPECT_EQ(reports, 4);
  ASSERT_EQ(ids(service->devices), (std::vector<std::optional<std::string>>{kPlug, "NOT-IN-CATALOGUE"}));
  EXPECT_EQ(service->devices[0].rssi, -40);
  EXPECT_EQ(service->devices[0].productType, KVXProductType::BM_Plug);
  // The product comes from the cached list, where kPlug was put by the fixture.
  ASSERT_TRUE(service->devices[0].device);
  EXPECT_EQ(service->devices[0].device->name, kPlug);
  EXPECT_EQ(service->devices[1].productType, std::nullopt);
  EXPECT_EQ(service->devices[1].rssi, -81);

  // Stops one millisecond short of the 10 seconds, so that the next step pins the time-out
  // exactly.
  queue->advance(9999ms);
  EXPECT_EQ(out.calls, 0);
  queue->advance(1ms);
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.list);
  EXPECT_EQ(out.list->size(), 2u);
  EXPECT_FALSE(central->isScanning());
  // The service also gives up its place as delegate, which leaves the shared central free for
  // others.
  EXPECT_FALSE(central->delegate());
}

TEST_F(ScanServiceTest, ManufacturerDataAndProxyFilters) {
  // load() returns an error, so false means success. The codes are not tied to the fixture, which
  // is why the test loads an empty set again at its end.
  ASSERT_FALSE(dizodi::ble::AdvertisementCodes::load(R"({"unprovisionedIdReplacement": [")" + std::string(kSwitch) +
                                                     R"(", ")" + kPlug + R"("]})"));
  service->scanType = {KVXBleDeviceScanType::unprovision{}};
  service->setProductType(KVXProductType::BM_Plug);
  service->startScan(5, nullptr, nullptr);
  auto a = bt->addPeripheral("A");
  auto b = bt->addPeripheral("B");
  // Without a name, the product id can only come from the manufacturer data. That id is of another
  // type than BM_Plug, so the type filter drops this device.
  Advertisement byData = unprovisioned(std::nullopt);
  // 11 02 ... and the eight trailing bytes 3A175F7BDED3F0DB (a Sarn plug id, not a BM_Plug one).
  byData.manufacturerData = std::vector<std::uint8_t>{0x11, 0x02, 0x3A, 0x17, 0x5F, 0x7B, 0xDE, 0xD3, 0xF0, 0xDB};
  bt->advertise(a, byData, -60);
  // kSwitch would fail the BM_Plug filter as it stands. It is listed because the replacement
  // happens before the filter looks at the type.
  bt->advertise(b, unprovisioned(kSwitch, 2), -60);  // replaced by the pair's second id
  queue->runReady();
  ASSERT_EQ(ids(service->devices), (std::vector<std::optional<std::string>>{kPlug}));
  EXPECT_EQ(service->devices[0].productType, KVXProductType::BM_Plug);

  // Proxies: one product id; an unknown type is dropped.
  service->scanType = {KVXBleDeviceScanType::proxy{"FXBMPLUG07932138"}};
  service->setProductType(std::nullopt);
  // With no product type set, the id inside the scan type decides which product ids are looked
  // for.
  EXPECT_EQ(service->allProductIds, std::vector<std::string>{"FXBMPLUG07932138"});
  service->startScan(5, nullptr, nullptr);
  EXPECT_EQ(central->scanServices(), std::vector<std::string>{"1828"});
  bt->advertise(a, proxy("UNKNOWN"), -60);
  bt->advertise(b, proxy(kPlug), -60);
  queue->runReady();
  // The listed id differs from the one asked for, so a proxy is not matched by its exact id.
  // "UNKNOWN" is dropped here, whereas an unprovisioned scan lists such a name as it stands.
  EXPECT_EQ(ids(service->devices), (std::vector<std::optional<std::string>>{kPlug}));
  // A proxy is listed without a product, although the cache holds one for this very id.
  EXPECT_FALSE(service->devices[0].device);
  ASSERT_FALSE(dizodi::ble::AdvertisementCodes::load("{}"));
}

// The central is shared: while another of its users sets what it looks for
// (here a plug scan's setup service), a plug's advertisement reaches the proxy
// scan. It names a product id of the catalogue, but it is no mesh proxy.
TEST_F(ScanServiceTest, AProxyScanTakesOnlyAdvertisementsOfTheProxyService) {
  service->scanType = {KVXBleDeviceScanType::proxy{}};
  service->setProductType(std::nullopt);
  service->startScan(5, nullptr, nullptr);
  queue->runReady();
  // Calls the central directly, past the service, in the role of the other user.
  central->scanForPeripherals({"6B76", "1828"});
  auto plug = bt->addPeripheral("plug");
  auto node = bt->addPeripheral("node");
  Advertisement setup;
  setup.localName = kPlug;
  setup.serviceUuids = {"6B76"};
  bt->advertise(plug, setup, -40);
  bt->advertise(node, proxy(kPlug), -60);
  queue->runReady();
  ASSERT_EQ(service->devices.size(), 1u);
  // Both advertisements carry the same name, so only the peripheral tells which one was listed.
  EXPECT_EQ(service->devices[0].peripheral, node);
}

// The first scan starts at 0 s and is due at 10 s, the second starts at 5 s and is due at 15 s. At
// 10 s the first caller gets its completion, but the central must go on scanning for the second
// until 15 s.
TEST_F(ScanServiceTest, AStaleTimeoutCompletesItsCallAndLeavesANewerScan) {
  ScanOutcome first, second;
  service->setProductType(std::nullopt);
  service->startScan(10, nullptr, first.completion());
  queue->advance(5s);
  service->startScan(10, nullptr, second.completion());
  queue->advance(5s);
  EXPECT_EQ(first.calls, 1);
  EXPECT_TRUE(central->isScanning());
  EXPECT_TRUE(central->isDelegate(service.get()));
  queue->advance(5s);
  EXPECT_EQ(second.calls, 1);
  EXPECT_FALSE(central->isScanning());
}

TEST_F(ScanServiceTest, BluetoothOffOrAbsentFailsAtOnceAndWatchesTheState) {
  std::vector<BluetoothState> states;
  service->requestBluetoothPermission([&](BluetoothState s) { states.push_back(s); });
  queue->runReady();
  EXPECT_EQ(states, std::vector<BluetoothState>{BluetoothState::poweredOn});

  bt->setState(BluetoothState::poweredOff);
  queue->runReady();
  // Drops the report of the change to poweredOff, so that anything recorded later must come from
  // the failing start.
  states.clear();
  dizodi::test::LogCapture log;
  ScanOutcome out;
  service->startScan(10, nullptr, out.completion());
  queue->runReady();
  // The clock has not been advanced: the error arrives with the tasks that are ready, not with the
  // time-out.
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->description(), "CBCentralManager status: poweredOff. cannot to start scan");
  EXPECT_EQ(out.error->errorCode(), KVXErrorCode::bluetoothUnAvailable);
  EXPECT_TRUE(states.empty());  // the failed start dropped the app's handler
  EXPECT_TRUE(log.contains("Bluetooth Status: Turned Off"));
  EXPECT_FALSE(central->isScanning());
  // A failed start must not leave its time-out armed, or it would complete the call a second time.
  EXPECT_EQ(queue->pendingTimers(), 0u);

  // No backend at all.
  auto none = std::make_shared<KVXBLEScanService>(std::make_shared<KVXBleInstance>(nullptr), cache, queue.get());
  ScanOutcome absent;
  none->startScan(10, nullptr, absent.completion());
  // The handler is registered after the failing start, because a failed start drops the one that
  // was set before it.
  none->requestBluetoothPermission([&](BluetoothState s) { states.push_back(s); });
  queue->runReady();
  EXPECT_EQ(absent.calls, 1);
  EXPECT_EQ(absent.error->description(), "CBCentralManager status: unsupported. cannot to start scan");
  EXPECT_EQ(states, std::vector<BluetoothState>{BluetoothState::unsupported});
}

}  // namespace
