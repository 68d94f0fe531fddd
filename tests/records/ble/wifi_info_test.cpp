#include "dizodi/records/ble/wifi_info.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"
#include "dizodi/records/ble/mesh_scanned_device.h"

namespace {

TEST(WifiInfoTest, JsonKeysAndAuthenticationCodes) {
  const auto home = KVXWifiInfo::fromJson(dizodi::json::parse(R"({"ssid":"Home","authType":3,"rssi":-60})"));
  EXPECT_EQ(home, KVXWifiInfo("Home", KVXWifiAuthenticationMethod::WIFI_AUTH_WPA2_PSK, -60));
  EXPECT_EQ(home.toJson().dump(), R"({"ssid":"Home","authType":3,"rssi":-60})");

  const auto none = KVXWifiInfo::fromJson(dizodi::json::parse(R"({"ssid":null})"));
  EXPECT_EQ(none, KVXWifiInfo(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(none.toJson().dump(), "{}");

  for (const char* bad : {R"({"authType":10})", R"({"authType":-1})", R"({"ssid":1})", R"({"rssi":"x"})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(KVXWifiInfo::fromJson(dizodi::json::parse(bad)), dizodi::json::DecodeError);
  }
  EXPECT_EQ(dizodi::fromRawValue<KVXWifiAuthenticationMethod>(std::int64_t{9}),
            KVXWifiAuthenticationMethod::WIFI_AUTH_MAX);
}

TEST(MeshScannedDeviceTest, DefaultsOfEveryProducer) {
  const KVXMeshScannedDevice d;
  EXPECT_FALSE(d.isAddFailed);
  EXPECT_FALSE(d.isAdded);
  EXPECT_TRUE(d.lstWifiScanned.empty());
  EXPECT_EQ(d.device, nullptr);
  EXPECT_EQ(d.peripheral, nullptr);
  EXPECT_EQ(d.group, nullptr);
  EXPECT_EQ(d.id, std::nullopt);
}

}  // namespace
