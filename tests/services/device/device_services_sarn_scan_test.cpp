// The device service's Wi-Fi+BLE scans on the simulated adapter and the
// manual clock: filters, the one report at the end, the 3-second pick of the
// strongest device, "Timeout", Bluetooth absent, and a mesh list scan that
// outlives its service.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/services/device/device_services.h"

#include "support/catalogue_fixture.h"
#include "support/rest_fixture.h"
#include "support/simulated_bluetooth.h"

namespace {

using dizodi::platform::ble::Advertisement;
using dizodi::test::Outcome;
using ScannedDevices = std::vector<KVXMeshScannedDevice>;
using namespace std::chrono_literals;

constexpr const char* kSarnPlug = "3A175F7BDED3F0DB";    // Sarn_Plug in the catalogue fixture
constexpr const char* kSarnSwitch = "8121E377F2556066";  // Sarn_Switch

Advertisement sarnByData(const std::string& hexId) {
  Advertisement ad;
  ad.serviceUuids = {"6B76"};
  std::vector<std::uint8_t> data{0x11, 0x02, 0x00};
  for (std::size_t i = 0; i < hexId.size(); i += 2) {
    data.push_back(static_cast<std::uint8_t>(std::stoi(hexId.substr(i, 2), nullptr, 16)));
  }
  ad.manufacturerData = data;
  return ad;
}

class SarnScanTest : public dizodi::test::RestTest {
 protected:
  SarnScanTest() {
    dizodi::test::loadFixtureCatalogue();
    service = std::make_shared<KVXDeviceServices>(facade.serviceContext());
    KVXProductModel plugModel, switchModel;
    plugModel.productID = kSarnPlug;
    switchModel.productID = dizodi::detail::asciiLowercased(kSarnSwitch);
    cache().setProductList({plugModel, switchModel});
    plug = bt->addPeripheral("plug");
    queue->runReady();
    baseTimers = queue->pendingTimers();  // the facade's own
    sw = bt->addPeripheral("switch");
  }
  dizodi::test::SimulatedAdapter::Scoped bt;
  std::shared_ptr<KVXDeviceServices> service;
  std::shared_ptr<dizodi::test::SimulatedPeripheral> plug, sw;
  std::size_t baseTimers = 0;
};

std::vector<std::string> ids(const std::optional<ScannedDevices>& ds) {
  std::vector<std::string> out;
  if (ds) {
    for (const auto& d : *ds) out.push_back(d.id.value_or("-"));
  }
  return out;
}

TEST_F(SarnScanTest, TypedScanFiltersAndReportsOnceAtTheEnd) {
  Outcome<ScannedDevices> all;
  Outcome<KVXMeshScannedDevice> first;
  service->scanAvailableSarnDevices(KVXProductType::Sarn_Plug, 10, all.completion(), first.completion());
  queue->runReady();
  bt->advertise(sw, sarnByData(kSarnSwitch), -50);  // not a Sarn_Plug id
  bt->advertise(plug, sarnByData(kSarnPlug), -60);
  bt->advertise(plug, sarnByData(kSarnPlug), -40);
  queue->runReady();
  EXPECT_EQ(all.calls, 0);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.value->rssi, -60);
  queue->advance(10s);
  EXPECT_EQ(all.calls, 1);
  EXPECT_EQ(ids(all.value), std::vector<std::string>{kSarnPlug});
  EXPECT_EQ((*all.value)[0].rssi, -40);
  EXPECT_EQ(first.calls, 1);

  // Without a type every catalogue id counts again; the type comes from the
  // cached product models.
  Outcome<ScannedDevices> any;
  service->scanAvailableSarnDevices(std::nullopt, 10, any.completion(), nullptr);
  queue->runReady();
  bt->advertise(sw, sarnByData(kSarnSwitch), -50);
  bt->advertise(plug, sarnByData(kSarnPlug), -60);
  queue->runReady();
  queue->advance(10s);
  EXPECT_EQ(ids(any.value), (std::vector<std::string>{kSarnSwitch, kSarnPlug}));
  EXPECT_EQ((*any.value)[0].productType, KVXProductType::Sarn_Switch);
}

TEST_F(SarnScanTest, AnAdvertisementWithoutTheSetupServiceIsNoPlug) {
  // A light's scan sets what the shared central looks for, then a plug setup
  // takes the central's delegate: a light heard meanwhile reaches the
  // Wi-Fi+BLE helper, and is none of the plug scan's devices.
  Outcome<ScannedDevices> all;
  service->scanAvailableSarnDevices(std::nullopt, 10, all.completion(), nullptr);
  queue->runReady();
  bt->advertise(plug, sarnByData(kSarnPlug), -60);
  queue->runReady();
  service->scanAvailableBleDevice(6, nullptr);
  queue->runReady();
  KVXMeshScannedDevice setup;
  setup.id = kSarnPlug;
  setup.peripheral = plug;
  plug->answersServiceDiscovery = false;  // the setup stays connected
  std::function<void(std::string, std::string)> selection;
  service->startConfigSarnDevice(setup, nullptr, nullptr, selection, nullptr, nullptr, nullptr);
  queue->runReady();
  Advertisement light;  // an unprovisioned light, named by its product id
  light.serviceUuids = {"1827"};
  light.localName = kSarnSwitch;
  bt->advertise(sw, light, -40);
  queue->runReady();
  queue->advance(10s);
  ASSERT_EQ(all.calls, 1);
  EXPECT_EQ(ids(all.value), std::vector<std::string>{kSarnPlug});
}

TEST_F(SarnScanTest, AListScanOfAServiceThatWentHandsOutNothingMore) {
  // The app replaces its device service while a mesh list scan runs: the
  // scan stops with it, and its completion comes once, right after the
  // release, with the gone service's error; its time-out adds nothing.
  Advertisement light;  // an unprovisioned light
  light.serviceUuids = {"1827"};
  light.serviceData = {{"1827", std::vector<std::uint8_t>(18, 1)}};
  light.localName = kSarnSwitch;
  Outcome<ScannedDevices> list;
  std::vector<std::size_t> reports;
  service->scanAvailableBleDevices(
      std::nullopt, 10, [&](const ScannedDevices& found) { reports.push_back(found.size()); }, list.completion());
  queue->runReady();
  bt->advertise(plug, light, -50);
  queue->runReady();
  service.reset();
  bt->advertise(sw, light, -40);
  queue->runReady();
  EXPECT_EQ(reports, std::vector<std::size_t>{1});
  ASSERT_EQ(list.calls, 1);
  EXPECT_FALSE(list.value);
  EXPECT_EQ(list.message(), "The library instance of this service is gone");
  queue->advance(10s);
  EXPECT_EQ(list.calls, 1);
}

TEST_F(SarnScanTest, PickTheStrongestAtThreeSeconds) {
  Outcome<KVXMeshScannedDevice> out;
  service->scanAvailableSarnDevice(30, out.completion());
  queue->runReady();
  bt->advertise(plug, sarnByData(kSarnPlug), -70);
  bt->advertise(sw, sarnByData(kSarnSwitch), -55);
  queue->runReady();
  queue->advance(2999ms);
  EXPECT_EQ(out.calls, 0);
  queue->advance(1ms);
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.value->id, kSarnSwitch);
  EXPECT_EQ(out.value->rssi, -55);
  queue->advance(30s);  // the scan's own time-out reports nothing more
  EXPECT_EQ(out.calls, 1);
}

TEST_F(SarnScanTest, NothingAboveMinus150EndsInTimeout) {
  Outcome<KVXMeshScannedDevice> out;
  service->scanAvailableSarnDevice(10, out.completion());
  queue->runReady();
  bt->advertise(plug, sarnByData(kSarnPlug), -150);
  queue->runReady();
  queue->advance(9999ms);
  EXPECT_EQ(out.calls, 0);
  queue->advance(1ms);
  ASSERT_EQ(out.calls, 1);
  EXPECT_FALSE(out.value);
  EXPECT_EQ(out.error->description(), "Timeout");
  EXPECT_EQ(out.error->errorCode(), KVXErrorCode::requestTimeOut);
  EXPECT_EQ(queue->pendingTimers(), baseTimers);  // the pick timer is gone
}

TEST_F(SarnScanTest, ANewPickScanEndsTheEarlierPickTimer) {
  Outcome<KVXMeshScannedDevice> first, second;
  service->scanAvailableSarnDevice(10, first.completion());
  queue->runReady();
  queue->advance(2s);
  service->scanAvailableSarnDevice(10, second.completion());
  queue->runReady();
  bt->advertise(plug, sarnByData(kSarnPlug), -60);
  queue->runReady();
  queue->advance(1s);  // the first run's tick would have fired here
  EXPECT_EQ(first.calls + second.calls, 0);
  queue->advance(2s);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.calls, 0);
  queue->advance(10s);  // the first scan's time-out: nothing was picked for it
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.message(), "Timeout");
}

TEST_F(SarnScanTest, WithoutABackendEveryEntryFailsOnce) {
  dizodi::platform::setBluetoothAdapter(nullptr);
  auto bare = std::make_shared<KVXDeviceServices>(facade.serviceContext());
  Outcome<ScannedDevices> all;
  Outcome<KVXMeshScannedDevice> first, picked;
  bare->scanAvailableSarnDevices(std::nullopt, 10, all.completion(), first.completion());
  bare->scanAvailableSarnDevice(10, picked.completion());
  queue->runReady();
  queue->advance(20s);
  for (const auto* e : {&all.error, &first.error, &picked.error}) {
    ASSERT_TRUE(*e);
    EXPECT_EQ((*e)->description(), "CBCentralManager status: unsupported. cannot to start scan");
    EXPECT_EQ((*e)->errorCode(), KVXErrorCode::bluetoothUnAvailable);
  }
  EXPECT_EQ(all.calls + first.calls + picked.calls, 3);
  EXPECT_EQ(queue->pendingTimers(), baseTimers);  // the pick timer is gone
}

}  // namespace
