// The device record of a provisioned node: element infos by address type,
// product infos, addresses, the device key and the version text.
#include "dizodi/services/mesh/mesh_device_record.h"

#include <gtest/gtest.h>

#include "dizodi/records/device/device_extra_info.h"

#include "support/log_capture.h"

namespace {

using namespace dizodi;
namespace pmesh = platform::mesh;
using Infos = std::map<std::string, KVXDeviceElementInfo>;

// The feature number serves as a mark: it shows in the result which info ended up under which
// address.
KVXDeviceElementInfo info(std::int64_t n) {
  KVXDeviceElementInfo i;
  i.feature = n;
  return i;
}

// The elements keep the order given, so a test can pass unsorted addresses. The uuid has distinct
// first and last bytes, which makes a wrong byte order visible in the text form.
pmesh::Node nodeAt(std::vector<std::uint16_t> addresses) {
  pmesh::Node n;
  n.uuid = {0x0A, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  for (auto a : addresses) n.elements.push_back({a, 0, {}});
  return n;
}

KVXProductModel model(std::optional<std::int64_t> addressType, std::optional<Infos> infos) {
  KVXProductModel m;
  m.productID = "FXBMLI";
  m.addressType = addressType;
  KVXProductModelExtraInfo extra;
  extra.elementInfos = std::move(infos);
  extra.features = std::vector<std::int64_t>{1, 2};
  extra.eventFeatures = std::vector<std::int64_t>{9};
  m.kvxProductExtraInfo = extra;
  return m;
}

// The element infos as (address key, feature) pairs.
std::vector<std::pair<std::string, std::int64_t>> pairs(const std::optional<Infos>& infos) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (infos) {
    // A missing feature shows as -1. The map sorts its keys as text, so "10" comes before "2" in
    // the expected pairs.
    for (const auto& [k, v] : *infos) out.emplace_back(k, v.feature.value_or(-1));
  }
  return out;
}

TEST(MeshDeviceRecordTest, ElementInfosByAddressType) {
  Infos eleven;
  // Keys "0" to "10" are the smallest run in which text order (0, 1, 10, 2) and numeric order
  // differ.
  for (int i = 0; i <= 10; ++i) eleven[std::to_string(i)] = info(i);
  struct Case {
    const char* name;
    std::optional<std::int64_t> addressType;
    std::optional<Infos> infos;
    std::vector<std::uint16_t> addresses;
    std::vector<std::pair<std::string, std::int64_t>> expected;
    std::vector<std::int64_t> ids;
  };
  // In the first case the addresses 7, 5, 6 are sorted before use, so info 0 goes to 5, info 1 to
  // 6 and info 2 to 7. With eleven infos, key 9 must go to address 10 and key 10 to address 11; in
  // text order, address 3 would get info 10. The ids are the numeric keys of the result, sorted as
  // numbers, so "x" yields none.
  const std::vector<Case> cases{
      {"type 1: infos by key order onto addresses in order",
       1,
       Infos{{"0", info(0)}, {"1", info(1)}, {"2", info(2)}},
       {7, 5, 6},
       {{"5", 0}, {"6", 1}, {"7", 2}},
       {5, 6, 7}},
      {"type 1: decimal keys in numeric order (10 after 9)",
       1,
       eleven,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       {{"1", 0},
        {"10", 9},
        {"11", 10},
        {"2", 1},
        {"3", 2},
        {"4", 3},
        {"5", 4},
        {"6", 5},
        {"7", 6},
        {"8", 7},
        {"9", 8}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"type 1: elements beyond the infos get none", 1, Infos{{"0", info(0)}}, {5, 6}, {{"5", 0}}, {5}},
      {"type 1: a node without elements", 1, Infos{{"0", info(0)}}, {}, {}, {}},
      {"no type: the info under 0 for every element",
       std::nullopt,
       Infos{{"0", info(4)}},
       {5, 6, 7},
       {{"5", 4}, {"6", 4}, {"7", 4}},
       {5, 6, 7}},
      {"no type, no info under 0: the product's map",
       std::nullopt,
       Infos{{"3", info(3)}, {"x", info(8)}},
       {5},
       {{"3", 3}, {"x", 8}},
       {3}},
      {"type 2: the product's map unchanged", 2, Infos{{"1", info(1)}}, {5}, {{"1", 1}}, {1}},
  };
  for (const auto& c : cases) {
    const auto d = mesh::createDeviceFromModel(nodeAt(c.addresses), {}, {}, model(c.addressType, c.infos), {});
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(pairs(d->elementInfos), c.expected) << c.name;
    EXPECT_EQ(d->elementIDS, c.ids) << c.name;
    // The extra info carries the same map, and the two must not drift apart.
    EXPECT_EQ(pairs(d->extraInfo->elementInfos), c.expected) << c.name;
  }
}

// A key that is not a number is left out of the element ids with a log line
// that quotes it escaped: it cannot end the line and forge another.
TEST(MeshDeviceRecordTest, AKeyThatIsNoNumberIsLoggedEscaped) {
  test::LogCapture log;
  // The key holds a quote and a line break, the characters that could end the quoted text or the
  // log line early.
  const auto d = mesh::createDeviceFromModel(
      nodeAt({5}), {}, {}, model(2, Infos{{"1", info(1)}, {"x\"\nDIZodi mesh: forged", info(2)}}), {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->elementIDS, std::vector<std::int64_t>{1});
  EXPECT_TRUE(log.contains(R"(element info key "x\"\nDIZodi mesh: forged" is not a number)"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(MeshDeviceRecordTest, RecordFields) {
  KVXDevice hub;
  hub.locationID = "loc-1";
  hub.uuid = "hub-1";
  KVXMeshScannedDevice scanned;
  // Written in lower case while the model's product id is "FXBMLI": the record is still found, so
  // the match ignores case.
  scanned.id = "fxbmli";
  scanned.deviceLabel = "Lamp";
  scanned.productType = KVXProductType::Motor_Gate;
  auto m = model(std::nullopt, std::nullopt);
  m.baseInfo = std::vector<std::int64_t>{1, 2};
  m.categoryInfo = std::vector<std::int64_t>{7, 8};

  // No elements, no device key, no version, no endpoint and no partner.
  auto d = mesh::createDevice(nodeAt({}), hub, scanned, std::vector<KVXProductModel>{m}, {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->label, "Lamp");
  EXPECT_EQ(d->desc, "");
  EXPECT_EQ(d->mac, "0a0b0000-0000-0000-0000-0000000000ff");
  // Without elements there is no address. The text form falls back to "0000", while the numeric
  // srcAddr stays unset.
  EXPECT_EQ(d->nwkAddr, "0000");
  EXPECT_FALSE(d->srcAddr);
  EXPECT_FALSE(d->firmCode);
  EXPECT_EQ(d->endpoint, "");
  EXPECT_EQ(d->partnerID, "");
  EXPECT_EQ(d->protocolCTL, 2);
  EXPECT_EQ(d->productInfos, (std::vector<std::int64_t>{0, 7, 31}));
  EXPECT_EQ(d->locationID, "loc-1");
  EXPECT_EQ(d->rootUuid, "hub-1");
  EXPECT_EQ(d->cdev, 0);
  EXPECT_EQ(d->extraInfo->mDkey, "");
  EXPECT_EQ(d->extraInfo->meshDkey, std::vector<std::optional<std::int8_t>>{});
  EXPECT_EQ(d->extraInfo->eventSupport, std::vector<std::int64_t>{9});

  auto node = nodeAt({0x00C5});
  node.deviceKey = pmesh::Key{0x80, 0x01};
  // Zero is a version, not a missing one: it must give firmCode 0 and "0.0.0", whereas the node
  // above had no firmCode at all.
  node.versionIdentifier = 0;
  KVXPartnerBaseInfo partner;
  partner.partnerID = "p-1";
  d = mesh::createDevice(node, hub, scanned, std::vector<KVXProductModel>{m}, {partner, "ep"});
  // The address 0x00C5 is written as four lower-case hex digits with leading zeros.
  EXPECT_EQ(d->nwkAddr, "00c5");
  EXPECT_EQ(d->srcAddr, 0xC5);
  EXPECT_EQ(d->firmCode, 0);
  EXPECT_EQ(d->firmVer, "0.0.0");
  EXPECT_EQ(d->endpoint, "ep");
  EXPECT_EQ(d->partnerID, "p-1");
  EXPECT_EQ(d->extraInfo->mDkey, "80010000000000000000000000000000");
  // The same key bytes are also kept as signed numbers, so 0x80 reads as -128.
  EXPECT_EQ(d->extraInfo->meshDkey->at(0), -128);

  // No model for the id: no record.
  scanned.id = "OTHER";
  EXPECT_FALSE(mesh::createDevice(node, hub, scanned, std::vector<KVXProductModel>{m}, {}));
}

TEST(MeshDeviceRecordTest, VersionText) {
  // The last digit is the third part, the tens digit the second, and all that remains the first:
  // 1024 gives 4, 2 and 10. A first part above 9 is therefore not split further, and a negative
  // number counts as zero.
  const std::vector<std::pair<std::int64_t, std::string>> cases{{7, "0.0.7"},     {42, "0.4.2"}, {123, "1.2.3"},
                                                                {1024, "10.2.4"}, {0, "0.0.0"},  {-5, "0.0.0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(meshVersionString(v), text) << v;
}

}  // namespace
