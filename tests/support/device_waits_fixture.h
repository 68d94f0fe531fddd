#pragma once
// A fixture for the device service's waits on hubs: the real broker, the
// simulated hub, the loopback cloud as the partner and device API hosts, and
// a probe that shows when a message has reached the library's streams.
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/home/location.h"
#include "dizodi/services/device/device_services.h"

#include "support/catalogue_fixture.h"
#include "support/device_records.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/rest_fixture.h"
#include "support/test_frames.h"

namespace dizodi::test {

// A frame block's attribute and the size setting the waits ask for.
inline constexpr std::uint8_t kAttr = 0x80;
inline constexpr std::uint8_t kSizeSetting = 0x42;

// What a repeating handler received, in order.
template <class T>
struct Received {
  std::vector<std::optional<T>> values;
  std::vector<std::optional<KVXError>> errors;

  dizodi::Completion<T> handler() {
    return [this](std::optional<T> v, std::optional<KVXError> e) {
      values.push_back(std::move(v));
      errors.push_back(std::move(e));
    };
  }
  std::size_t calls() const { return values.size(); }
  std::string lastError() const { return errors.empty() || !errors.back() ? std::string() : errors.back()->message(); }
};

// The Zigbee plug a hub reported paired (product FXZB063154980, short
// address 1A2B), as a Zigbee add is given it.
inline KVXMeshScannedDevice pairedZigbeePlug() {
  KVXMeshScannedDevice paired;
  paired.id = "FXZB063154980";
  paired.mac = "0A0B";
  paired.nwkAddr = 0x1A2B;
  paired.productType = KVXProductType::Zigbee_Plug;
  return paired;
}

class DeviceWaitsTest : public HubFixture {
 protected:
  static constexpr const char* kHub = "hub0000000001";
  static constexpr const char* kHubProduct = "793CF4220C917B85";  // HubZumBoxTv
  static constexpr const char* kLightProduct = "FXBMLIGH07827652";
  static constexpr const char* kDoorProduct = "FXZB109282490";     // Zigbee_DoorSensor
  static constexpr const char* kPlugProduct = "3A175F7BDED3F0DB";  // Sarn_Plug

  DeviceWaitsTest() {
    loadFixtureCatalogue();
    platform::setHttpClient(std::make_shared<platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    restContext.installation = kInstallation;
    dizodi::HostSettings hosts;
    hosts.deviceAPI = cloud.baseURL();
    hosts.otaHostProduction = "ota.example.com";
    restContext.hosts = std::make_shared<const dizodi::HostSettings>(hosts);
    service = std::make_shared<KVXDeviceServices>(context());
    dataCache().setLocationList({home("L1"), home("L2")});
    dataCache().setAllDevices(
        {device(kHub, 3, std::nullopt, "L1", kHubProduct), device("light-1", 9, kHub, "L1", kLightProduct),
         device("door-1", 12, kHub, "L1", kDoorProduct), device("plug-1", 20, std::nullopt, "L2", kPlugProduct),
         device("orphan", 14, "uncached-hub", "L1", kLightProduct)});
    EXPECT_TRUE(connectMqtt());
    mqtt->allNotifyTopicDidReceiveMessage.addObserver(
        probe_, {KVXObservableOptions::new_},
        [this](const std::optional<dizodi::platform::MqttMessage>&, auto) { ++heard_; });
    // Once a message sent after the subscriptions comes back, the broker
    // routes the hub's messages to the library too.
    deliverFromApp(Frame{.head = "0D 00 00"}.bytes(), hub.userNotifyTopic());
  }
  ~DeviceWaitsTest() override {
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    platform::setHttpClient(nullptr);
    queue->runReady();
  }

  KVXDevice cached(const std::string& uuid) { return *dataCache().deviceWithUuid(uuid); }

  // A frame sent by a device (not by this installation).
  static Bytes fromDevice(Frame f) {
    f.sender = "01 02 03 04";
    return f.bytes();
  }
  // Publishes `payload` as the hub on `topic` (the user's notify topic by
  // default) and pumps until the library has handed it to its streams.
  void deliver(const Bytes& payload, std::string topic = {}) {
    const auto before = heard_;
    ASSERT_TRUE(hub.publish(topic.empty() ? hub.userNotifyTopic() : topic, payload));
    ASSERT_TRUE(pumpUntil([&] { return heard_ > before; }));
  }
  // The same, published on the library's own connection.
  void deliverFromApp(const Bytes& payload, const std::string& topic) {
    const auto before = heard_;
    mqtt->publish(topic, payload, 0, false);
    ASSERT_TRUE(pumpUntil([&] { return heard_ > before; }));
  }
  // Pumps until the hub has received `count` commands; the last one.
  MqttMessage command(std::size_t count) {
    EXPECT_TRUE(pumpUntil([&] { return hub.commands().size() >= count; }));
    auto all = hub.commands();
    return all.size() >= count ? all[count - 1] : MqttMessage{};
  }
  // The hub answers each command with the frames `answer` makes from it.
  void hubReplies(std::function<std::vector<Bytes>(const MqttMessage&)> answer) {
    hub.setScript([this, answer](const MqttMessage& c, const KVXIotMessage&) {
      std::vector<HubReply> replies;
      for (auto& b : answer(c)) replies.push_back({hub.userNotifyTopic(), std::move(b)});
      return replies;
    });
  }
  // The command's transaction id as hex text (for frames written by hand).
  static std::string tIdOf(const MqttMessage& c) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", c.payload.size() > 8 ? c.payload[7] : 0,
                  c.payload.size() > 8 ? c.payload[8] : 0);
    return text;
  }
  using HubFixture::cloudSettled;
  void cloudSettled() { cloudSettled(cloud); }
  // Lets time pass on the manual clock.
  void advance(std::chrono::milliseconds d) {
    queue->runReady();
    queue->advance(d);
  }

  LoopbackCloud cloud;
  std::shared_ptr<KVXDeviceServices> service;

 private:
  std::shared_ptr<int> probe_ = std::make_shared<int>(0);
  std::size_t heard_ = 0;
};

}  // namespace dizodi::test
