// The manufacturer-data parsers with loaded model codes, the scan record's
// identity and the unprovisioned-device record of the provisioning service.
#include <gtest/gtest.h>
#include <vector>

#include "dizodi/platform/mesh/unprovisioned_device.h"
#include "dizodi/records/ble/advertisement_ids.h"
#include "dizodi/records/ble/mesh_scanned_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Outer keys are the marker in hex, inner keys the device type in decimal, so "30" is the byte 1E.
// The same type can have different codes under different markers, as 30 does here.
constexpr const char* kCodes = R"({
  "modelCodes": {"6B77": {"2": "FXBMLI", "19": "FXSENS", "30": "FXSENS", "33": "FXPLUG"},
                 "6B76": {"21": "SNPLUG", "30": "SNSHRT"}},
  "unprovisionedIdReplacement": ["FXBMLI02A1B2C3D4", "FXBMLI02FFFFFFFF"]})";

class AdvertisementIdsTest : public ::testing::Test {
 protected:
  // load returns something truthy when it refuses its input, so false means success. The codes are
  // static state shared by all tests, which is why each test loads them again and ends by loading
  // an empty object.
  void SetUp() override { ASSERT_FALSE(dizodi::ble::AdvertisementCodes::load(kCodes)); }
  void TearDown() override { ASSERT_FALSE(dizodi::ble::AdvertisementCodes::load("{}")); }
};

// 11 02, one byte of device data, then the trailer.
Bytes data(std::uint16_t marker, std::uint8_t type, Bytes device) {
  // The marker is split high byte first: 0x6B77 with type 2 gives 11 02 55 6B 77 02, followed by
  // the device bytes.
  Bytes d{0x11, 0x02, 0x55, static_cast<std::uint8_t>(marker >> 8), static_cast<std::uint8_t>(marker & 0xff), type};
  d.insert(d.end(), device.begin(), device.end());
  return d;
}

TEST_F(AdvertisementIdsTest, ParserCases) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> hex;
    std::optional<std::string> product;
  };
  // The fifth byte, 99, appears in the hex id but in no product id. A product id is the loaded
  // code, the type as two hex digits and the first device bytes: FXBMLI, 02, A1B2C3D4. Type 30
  // under 6B76 takes only three of them.
  const Bytes dev{0xA1, 0xB2, 0xC3, 0xD4, 0x99};
  const std::vector<Case> cases{
      {"four bytes", {0x11, 0x02, 0x6B, 0x77}, std::nullopt, std::nullopt},
      {"seven bytes", {0x11, 0x02, 0x6B, 0x77, 0x02, 0xA1, 0xB2}, std::nullopt, std::nullopt},
      {"eight bytes: the marker is 1102",
       {0x11, 0x02, 0x6B, 0x77, 0x02, 0xA1, 0xB2, 0xC3},
       "11026B7702A1B2C3",
       std::nullopt},
      {"wrong prefix", {0x11, 0x03, 0x55, 0x6B, 0x77, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x99}, std::nullopt, std::nullopt},
      {"6B77 type 2", data(0x6B77, 0x02, dev), "6B7702A1B2C3D499", "FXBMLI02A1B2C3D4"},
      {"0001 as 6B77", data(0x0001, 0x02, dev), "000102A1B2C3D499", "FXBMLI02A1B2C3D4"},
      {"type 19 shares its code", data(0x6B77, 19, dev), "6B7713A1B2C3D499", "FXSENS13A1B2C3D4"},
      {"type 30 shares its code", data(0x6B77, 30, dev), "6B771EA1B2C3D499", "FXSENS1EA1B2C3D4"},
      {"6B76 type 21 takes four bytes", data(0x6B76, 21, dev), "6B7615A1B2C3D499", "SNPLUG15A1B2C3D4"},
      {"6B76 type 30 takes three", data(0x6B76, 30, dev), "6B761EA1B2C3D499", "SNSHRT1EA1B2C3"},
      {"a row without a loaded code", data(0x6B77, 3, dev), "6B7703A1B2C3D499", std::nullopt},
      {"a type without a row", data(0x6B77, 5, dev), "6B7705A1B2C3D499", std::nullopt},
      {"an unknown marker", data(0x6B78, 2, dev), "6B7802A1B2C3D499", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two results are independent. The hex id is the last eight bytes, so it needs no known
    // marker or code, but fewer than eight bytes or a prefix other than 11 02 gives none. Marker
    // 0001 finds its product as 6B77 does, yet stays 0001 in the hex id.
    EXPECT_EQ(hexIdFromManufacturerData(c.bytes), c.hex);
    EXPECT_EQ(productIdFromManufacturerData(c.bytes), c.product);
  }
}

TEST_F(AdvertisementIdsTest, ReplacementPairAndRefusedCodes) {
  using dizodi::ble::AdvertisementCodes;
  // The first id of the pair is replaced by the second, and the second maps to itself, so a
  // repeated call changes nothing.
  EXPECT_EQ(AdvertisementCodes::unprovisionedId("FXBMLI02A1B2C3D4"), "FXBMLI02FFFFFFFF");
  EXPECT_EQ(AdvertisementCodes::unprovisionedId("FXBMLI02FFFFFFFF"), "FXBMLI02FFFFFFFF");
  // Each entry breaks one rule: a marker or type that is not accepted, a code in lower case or of
  // five letters, a replacement list without a pair, an unknown key, or text that is no JSON
  // object.
  for (const char* bad :
       {R"({"modelCodes": {"6B75": {"2": "FXBMLI"}}})", R"({"modelCodes": {"6B76": {"2": "FXBMLI"}}})",
        R"({"modelCodes": {"6B77": {"2": "fxbmli"}}})", R"({"modelCodes": {"6B77": {"2": "FXBML"}}})",
        R"({"unprovisionedIdReplacement": ["A"]})", R"({"other": 1})", "[]", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(AdvertisementCodes::load(bad));
  }
  // A refused object keeps the codes loaded before.
  EXPECT_EQ(AdvertisementCodes::modelCode(0x6B77, 2), "FXBMLI");
}

TEST(MeshScannedDeviceIdentity, SameDeviceNeedsAUuidOrAMac) {
  KVXMeshScannedDevice nothing;
  // With neither uuid nor mac there is nothing to identify a device by, so such a record does not
  // even match itself.
  EXPECT_FALSE(sameDevice(nothing, nothing));
  KVXMeshScannedDevice a;
  a.id = "X";
  a.mac = "a4c138";
  KVXMeshScannedDevice b = a;
  EXPECT_TRUE(sameDevice(a, b));
  EXPECT_EQ(a.hashValue(), b.hashValue());
  b.id = "x";  // letter case counts
  EXPECT_FALSE(sameDevice(a, b));
  b.id = std::nullopt;
  // The macs still agree, but an id present on one side only is enough to tell the two apart.
  EXPECT_FALSE(sameDevice(a, b));
  EXPECT_NE(a.hashValue(), b.hashValue());

  KVXProductModel first, second;
  first.productID = "ABC";
  second.productID = "abc";
  KVXMeshScannedDevice lower;
  lower.id = "aBc";
  first.name = "first";
  // Unlike sameDevice, the product lookup ignores letter case. Both models match aBc, and the
  // first in the list is returned.
  EXPECT_EQ(lower.product(std::vector<KVXProductModel>{first, second})->name, "first");
  KVXProductModel noId;
  noId.name = "no id";
  // A device without an id skips the model that has one and matches the model whose productID is
  // absent too.
  EXPECT_EQ(KVXMeshScannedDevice{}.product(std::vector<KVXProductModel>{first, noId})->name, "no id");
}

TEST(UnprovisionedDeviceTest, ReadFromProvisioningServiceData) {
  dizodi::platform::ble::Advertisement ad;
  // Sixteen bytes of device uuid come first, then two of out-of-band information, high byte first:
  // 40 02 reads as 0x4002. No bytes follow, so there is no URI hash.
  Bytes sd{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x40, 0x02};
  ad.serviceData = {{"00001827-0000-1000-8000-00805f9b34fb", sd}};
  auto dev = dizodi::platform::mesh::UnprovisionedDevice::fromAdvertisement(ad);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(dev->oobInformation(), 0x4002);
  EXPECT_FALSE(dev->uriHash());
  // Nineteen bytes under 1827 give no device, and neither do eighteen bytes under 1828, which is
  // the mesh proxy service.
  sd.push_back(1);
  ad.serviceData = {{"1827", sd}};
  EXPECT_FALSE(dizodi::platform::mesh::UnprovisionedDevice::fromAdvertisement(ad));
  ad.serviceData = {{"1828", Bytes(18)}};
  EXPECT_FALSE(dizodi::platform::mesh::UnprovisionedDevice::fromAdvertisement(ad));
}

}  // namespace
