// The paired-device record and the cloud record built for a paired device.
#include "dizodi/services/device/zigbee_paired_device.h"

#include <gtest/gtest.h>
#include <unordered_set>

#include "dizodi/records/home/group.h"

#include "support/catalogue_fixture.h"
#include "support/log_capture.h"

namespace {

using dizodi::device::catalogueEntryFor;
using dizodi::device::zigbeeDeviceRecord;

// The lists differ in length and content so that each value in the built record can be traced to
// its source.
KVXProductModel plugModel() {
  KVXProductModel m;
  m.productID = "FXZB063154980";
  m.baseInfo = std::vector<std::int64_t>{1, 4, 9};
  m.categoryInfo = std::vector<std::int64_t>{3, 7};
  KVXProductModelExtraInfo extra;
  extra.features = std::vector<std::int64_t>{1, 2};
  extra.eventFeatures = std::vector<std::int64_t>{51};
  // The map orders its keys as text, so "10" comes before "2". The expected {2, 10} therefore
  // shows a real sort by value and not the map's own order.
  extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"10", {}}, {"2", {}}, {"x1\r\nDIZodi: forged", {}}};
  m.kvxProductExtraInfo = extra;
  return m;
}

KVXDevice hub() {
  KVXDevice h;
  h.uuid = "hub-1";
  h.locationID = "L1";
  h.eid = 3;
  return h;
}

// The log member is constructed before the constructor body runs, so capturing has already begun
// when the catalogue is loaded.
class ZigbeePairedDeviceTest : public ::testing::Test {
 protected:
  ZigbeePairedDeviceTest() { dizodi::test::loadFixtureCatalogue(); }
  dizodi::test::LogCapture log;
};

TEST_F(ZigbeePairedDeviceTest, TheRecordIsMadeOfTheModelTheHubAndThePairedDevice) {
  KVXMeshScannedDevice paired;
  // Lower case on purpose: the model spells the same id in capitals, and the record must take the
  // model's spelling.
  paired.id = "fxzb063154980";
  paired.mac = "0A0B0C0D";
  // 0x1A2B is 4096 + 2560 + 32 + 11 = 6699. The record carries it twice, as four hex digits in
  // nwkAddr and as a number in srcAddr.
  paired.nwkAddr = 0x1A2B;
  paired.deviceLabel = "Lamp";
  paired.productType = KVXProductType::Zigbee_Plug;
  paired.group = std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, 7, std::nullopt,
                                            std::nullopt, "room-1", std::vector<KVXDevice>{});

  auto d = zigbeeDeviceRecord(paired, hub(), plugModel(), {"ep", "P"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->label, "Lamp");
  EXPECT_EQ(d->desc, "");
  EXPECT_EQ(d->features, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(d->firmCode, 0);
  EXPECT_EQ(d->firmVer, "");
  // Decimal keys sorted by value; the other key is left out, with a log line
  // that quotes it escaped (it cannot end the line and forge another).
  EXPECT_EQ(d->elementIDS, (std::vector<std::int64_t>{2, 10}));
  EXPECT_TRUE(log.contains(R"(element key "x1\r\nDIZodi: forged" of product "FXZB063154980")"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  // The 9 is the third value of baseInfo; 3 and 7 are the whole of categoryInfo.
  EXPECT_EQ(d->productInfos, (std::vector<std::int64_t>{9, 3, 7}));
  // The odd key is dropped from elementIDS only; the element map keeps its three entries.
  EXPECT_EQ(d->elementInfos->size(), 3U);
  EXPECT_EQ(d->locationID, "L1");
  EXPECT_EQ(d->mac, "0a0b0c0d");
  EXPECT_EQ(d->productID, "FXZB063154980");  // as the catalogue spells it
  EXPECT_EQ(d->groupID, "room-1");
  EXPECT_EQ(d->rootUuid, "hub-1");
  EXPECT_EQ(d->cdev, 0);
  EXPECT_EQ(d->nwkAddr, "1a2b");
  EXPECT_EQ(d->srcAddr, 6699);
  EXPECT_EQ(d->endpoint, "ep");
  EXPECT_EQ(d->protocolCTL, 4);
  EXPECT_EQ(d->partnerID, "P");
  ASSERT_TRUE(d->extraInfo);
  EXPECT_EQ(d->extraInfo->eventSupport, (std::vector<std::int64_t>{51}));
  EXPECT_EQ(d->extraInfo->elementInfos->size(), 3U);
  EXPECT_FALSE(d->uuid || d->eid || d->userID || d->link);
}

// With one baseInfo value and no categoryInfo, the first two numbers fall back to 0. The third
// depends on the product type: 30 for a curtain motor, 31 for a gate motor, 0 for a plug.
TEST_F(ZigbeePairedDeviceTest, MotorsKeepTheirKindAndShortListsGiveZeros) {
  KVXProductModel bare;
  bare.productID = "M";
  bare.baseInfo = std::vector<std::int64_t>{1};
  KVXMeshScannedDevice paired;
  for (auto [type, third] : {std::pair{KVXProductType::Motor_Curtain, 30}, std::pair{KVXProductType::Motor_Gate, 31},
                             std::pair{KVXProductType::Zigbee_Plug, 0}}) {
    paired.productType = type;
    auto d = zigbeeDeviceRecord(paired, hub(), bare, {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->productInfos, (std::vector<std::int64_t>{0, 0, third}));
    EXPECT_EQ(d->protocolCTL, std::nullopt);
    EXPECT_EQ(d->elementIDS, std::nullopt);
    EXPECT_EQ(d->nwkAddr, "0000");  // no address
    EXPECT_EQ(d->srcAddr, std::nullopt);
    EXPECT_EQ(d->mac, "");
  }
  // An address that does not fit two bytes is refused, not cut.
  paired.nwkAddr = 0x10000;
  // 0x10000 is 65536, one more than two bytes hold. The type is still the plug of the last pass,
  // which gave a record, so the address alone causes the refusal.
  EXPECT_FALSE(zigbeeDeviceRecord(paired, hub(), bare, {}));
}

TEST_F(ZigbeePairedDeviceTest, CatalogueEntriesMatchIgnoringCase) {
  KVXProductModel noId;
  // The entry without an id stands first, so the searches for a real id also have to pass over it.
  const std::vector<KVXProductModel> list{noId, plugModel()};
  EXPECT_EQ(catalogueEntryFor(list, "FxZb063154980")->productID, "FXZB063154980");
  EXPECT_EQ(catalogueEntryFor(list, std::nullopt)->productID, std::nullopt);  // two absent ids
  EXPECT_FALSE(catalogueEntryFor(list, "other"));
  KVXZigbeePairedDevice record;
  record.id = "fxzb063154980";
  EXPECT_TRUE(record.product(list));
}

TEST_F(ZigbeePairedDeviceTest, SameDeviceNeedsAMacOnBothSides) {
  KVXZigbeePairedDevice a, b;
  EXPECT_FALSE(a.sameDevice(a));  // without MAC not even itself
  a.mac = "0a";
  EXPECT_TRUE(a.sameDevice(a));
  EXPECT_FALSE(a.sameDevice(b));
  b.mac = "0a";
  b.deviceLabel = "other label";
  EXPECT_TRUE(a.sameDevice(b));
  // The labels differ but the hashes agree, as a hash container needs for records that count as
  // the same device.
  EXPECT_EQ(std::hash<KVXZigbeePairedDevice>{}(a), std::hash<KVXZigbeePairedDevice>{}(b));
}

}  // namespace
