/*
 * Checks the functions that turn a remote's description into a device record, as plain calls
 * without broker or cloud. Most tests go through `build`, which supplies a model, a hub and a
 * fixed state, so a test names just the input it varies. The record draws on four sources: the
 * remote gives address and features, the model gives element table and product numbers, the hub
 * gives mac and root, and the state gives home, endpoint, partner and time. The address text, the
 * element table and the protocol descriptions are also tested directly.
 */
#include "dizodi/services/device/ir_remote_records.h"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using dizodi::ir::buildIrRemoteRecord;
using dizodi::ir::RecordState;
using Ints = std::vector<std::int64_t>;
using Attrs = std::vector<Ints>;
using Ctl = KVXIrProtocolCtlType;

// The features {99} and the label "catalogue" are markers: where they turn up in a record, the
// value came from the model.
KVXProductModel acModel() {
  KVXProductModel m;
  m.productID = "FXAC48150120";
  // A second entry of 0 lets the control type passed to the builder decide `protocolCTL`; another
  // number there would be taken instead.
  m.baseInfo = Ints{3, 0};
  m.categoryInfo = Ints{16, 4};
  KVXProductModelExtraInfo extra;
  extra.features = Ints{99};
  KVXDeviceElementInfo catalogueElement;
  catalogueElement.label = "catalogue";
  // Two equal elements, so a test can see that "1" is replaced and "2" is left as it was.
  extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"1", catalogueElement}, {"2", catalogueElement}};
  m.kvxProductExtraInfo = extra;
  return m;
}

// The uuid is fixed because the record must carry it as `rootUuid`.
KVXDevice hubWithMac(std::optional<std::string> mac) {
  KVXDevice hub;
  hub.uuid = "hub-1";
  hub.mac = std::move(mac);
  return hub;
}

// Builds with AC defaults. A refusal is recorded as a test failure and an empty device is
// returned, so the calling test runs on; a case that expects a refusal must call the builder
// itself.
KVXDevice build(const KVXIrRemoteInfo& remote, Ctl ctl = Ctl::KVIrRawZip, KVXProductModel model = acModel(),
                KVXProductType type = KVXProductType::IR_AirCondition_Remote,
                KVXManufacturer brand = KVXManufacturer::SAMSUNG) {
  auto d = buildIrRemoteRecord(ctl, remote, brand, "AC", type, model, std::string("G1"), hubWithMac("AABBCCDDEEFF"),
                               RecordState{std::string("L1"), "ep", "P", 300});
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().description());
  return d.ok() ? std::move(d).value() : KVXDevice{};
}

KVXIrRemoteInfo remoteWithRid(std::optional<std::int64_t> rid) {
  KVXIrRemoteInfo r;
  r.rid = rid;
  return r;
}

// The text is four bytes of the hub's mac followed by the time as eight big-endian bytes:
// "aabbccdd", then 300 = 0x12c as "000000000000012c". A short mac is filled with zeros. One with
// an odd length, with other characters or absent counts as four zero bytes.
TEST(IrRemoteRecords, AddressTextFromTheHubMacAndTheTime) {
  using dizodi::ir::remoteMacText;
  EXPECT_EQ(remoteMacText("AABBCCDDEEFF", 300), "aabbccdd000000000000012c");
  EXPECT_EQ(remoteMacText("A1B2", 300), "a1b20000000000000000012c");
  EXPECT_EQ(remoteMacText("ABC", 300), "00000000000000000000012c");
  EXPECT_EQ(remoteMacText("zzzz", 300), "00000000000000000000012c");
  EXPECT_EQ(remoteMacText(std::nullopt, 300), "00000000000000000000012c");
  // A negative time is written in two's complement, so -1 gives sixteen f digits.
  EXPECT_EQ(remoteMacText("aabbccdd", -1), "aabbccddffffffffffffffff");
}

// The id is stored twice, as four hex digits and as the same unsigned number. Ids up to 32766 are
// kept, while an absent id and those from 32767 up become 3.
TEST(IrRemoteRecords, RemoteIdBecomesTheNetworkAddress) {
  struct Case {
    std::optional<std::int64_t> rid;
    const char* nwkAddr;
    std::int64_t srcAddr;
  };
  // Negative ids take their 16-bit two's complement: -1 is ffff = 65535 and -32768 is 8000 =
  // 32768.
  const Case cases[] = {{5, "0005", 5},         {std::nullopt, "0003", 3}, {32767, "0003", 3},     {40000, "0003", 3},
                        {32766, "7ffe", 32766}, {-1, "ffff", 65535},       {-32768, "8000", 32768}};
  for (const auto& c : cases) {
    auto d = build(remoteWithRid(c.rid));
    EXPECT_EQ(d.nwkAddr, c.nwkAddr) << c.rid.value_or(-999);
    EXPECT_EQ(d.srcAddr, c.srcAddr) << c.rid.value_or(-999);
  }
  // One below the smallest signed 16-bit number is refused, whereas an id that is too large is
  // replaced. It calls the builder directly because `build` expects success.
  const auto refused = buildIrRemoteRecord(Ctl::KVIrRawZip, remoteWithRid(-32769), KVXManufacturer::SAMSUNG, "AC",
                                           KVXProductType::IR_AirCondition_Remote, acModel(), std::nullopt,
                                           hubWithMac("AA"), RecordState{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description(), "The remote id is out of range");
  EXPECT_EQ(refused.error().errorCode(), KVXErrorCode::addDeviceFailed);
}

TEST(IrRemoteRecords, WholeRecordOfAZippedRemote) {
  KVXIrRemoteInfo remote = remoteWithRid(5);
  remote.modes = Ints{1, 0};
  remote.tempAllowIn = Ints{1};
  auto d = build(remote);
  EXPECT_EQ(d.label, "AC");
  EXPECT_EQ(d.desc, "");
  // 1 is present in any case here, 20 comes with `tempAllowIn` and 17 with `modes`. There is no 19
  // because `fans` is absent.
  EXPECT_EQ(d.features, (Ints{1, 20, 17}));
  EXPECT_EQ(d.firmCode, 0);
  EXPECT_EQ(d.firmVer, "");
  EXPECT_EQ(d.elementIDS, (Ints{1, 2}));
  // The brand's number comes first, then the two entries of the model's category info.
  EXPECT_EQ(d.productInfos, (Ints{1000, 16, 4}));
  ASSERT_TRUE(d.elementInfos);
  const auto& first = d.elementInfos->at("1");
  // Element "1" lists the same numbers as the record's features. The zipped kind has no value
  // lists for them.
  EXPECT_EQ(first.attrs, (Ints{1, 20, 17}));
  EXPECT_FALSE(first.attrInfos);
  // The model's label is gone, so the element is replaced as a whole and not merged.
  EXPECT_FALSE(first.label);
  EXPECT_EQ(d.elementInfos->at("2").label, "catalogue");
  EXPECT_EQ(d.locationID, "L1");
  EXPECT_EQ(d.mac, "aabbccdd000000000000012c");
  EXPECT_EQ(d.productID, "FXAC48150120");
  EXPECT_EQ(d.groupID, "G1");
  EXPECT_EQ(d.rootUuid, "hub-1");
  EXPECT_FALSE(d.uuid);
  EXPECT_EQ(d.cdev, 12);
  EXPECT_EQ(d.endpoint, "ep");
  EXPECT_EQ(d.partnerID, "P");
  EXPECT_EQ(d.protocolCTL, 10) << "base info [3, 0]: the protocol type's raw value";
  ASSERT_TRUE(d.extraInfo);
  // The extra info exists, but the remote's description is not stored in it for the zipped kind.
  EXPECT_FALSE(d.extraInfo->irRemote);
}

// The protocol kind differs from the zipped one in three places: it adds value lists to element
// "1", stores the remote's description in the extra info and sets 9 as the control number.
TEST(IrRemoteRecords, FeaturesAttributesAndProtocolControl) {
  KVXIrRemoteInfo remote = remoteWithRid(5);
  remote.modes = Ints{1, 0};
  remote.tempAllowIn = Ints{1};
  auto d = build(remote, Ctl::KVIrPrtcAc);
  // Each entry is a feature number followed by its values: {17, 1, 0} is 17 with the stored modes
  // {1, 0}. Feature 20 is in the features but gets no entry.
  EXPECT_EQ(d.elementInfos->at("1").attrInfos, (Attrs{{1, 1, 0}, {17, 1, 0}}));
  ASSERT_TRUE(d.extraInfo && d.extraInfo->irRemote);
  EXPECT_EQ(d.extraInfo->irRemote->rid, 5);
  EXPECT_EQ(d.protocolCTL, 9);

  remote.fans = Ints{3, 0};  // our choice: the fan entry lists `fans` as stored
  remote.modes = Ints{};     // an empty list counts as present
  d = build(remote, Ctl::KVIrPrtcAc);
  // Adding fans puts 19 between 1 and 20. The order is fixed by the builder, not by the numbers.
  EXPECT_EQ(d.features, (Ints{1, 19, 20, 17}));
  // The empty mode list still yields an entry, which is then just its number: {17}.
  EXPECT_EQ(d.elementInfos->at("1").attrInfos, (Attrs{{1, 1, 0}, {19, 3, 0}, {17}}));

  // Another product type starts from the model's features.
  d = build(remoteWithRid(1), Ctl::KVIrRawZip, acModel(), KVXProductType::IR_TV_Remote);
  EXPECT_EQ(d.features, (Ints{99}));

  struct Base {
    std::optional<Ints> baseInfo;
    std::optional<std::int64_t> protocolCTL;
  };
  // A second entry other than 0 is used as it is, so {3, 7} gives 7. If it is missing, the control
  // number stays absent and the builder's argument is not used in its place.
  for (const auto& b : {Base{Ints{3, 7}, 7}, Base{Ints{3}, std::nullopt}, Base{std::nullopt, std::nullopt}}) {
    auto m = acModel();
    m.baseInfo = b.baseInfo;
    EXPECT_EQ(build(remoteWithRid(1), Ctl::KVIrRawZip, m).protocolCTL, b.protocolCTL);
  }
  // The product numbers keep three places: missing category entries become 0, so {11} gives 1010,
  // 11, 0.
  auto m = acModel();
  m.categoryInfo = std::nullopt;
  EXPECT_EQ(build(remoteWithRid(1), Ctl::KVIrRawZip, m, KVXProductType::IR_AirCondition_Remote, KVXManufacturer::DAIKIN)
                .productInfos,
            (Ints{1010, 0, 0}));
  m.categoryInfo = Ints{11};
  EXPECT_EQ(build(remoteWithRid(1), Ctl::KVIrRawZip, m, KVXProductType::IR_AirCondition_Remote, KVXManufacturer::DAIKIN)
                .productInfos,
            (Ints{1010, 11, 0}));
}

// `remoteElements` puts the given element in place of key "1" and derives the ids from the table's
// keys.
TEST(IrRemoteRecords, ElementTables) {
  KVXDeviceElementInfo first;
  first.attrs = Ints{1};
  KVXDeviceElementInfo other;
  other.label = "kept";
  // Without a table the model has no extra info at all, which is a different case from no model;
  // both must give no table.
  auto model = [&](std::optional<std::map<std::string, KVXDeviceElementInfo>> table) {
    KVXProductModel m;
    if (table) {
      m.kvxProductExtraInfo.emplace();
      m.kvxProductExtraInfo->elementInfos = std::move(table);
    }
    return std::optional<KVXProductModel>(m);
  };
  // Without key "1" the table stays as the catalogue has it.
  auto e = dizodi::ir::remoteElements(model(std::map<std::string, KVXDeviceElementInfo>{{"2", other}}), first);
  // The given element is not inserted when key "1" is missing, so the ids hold 2 alone.
  EXPECT_EQ(e.infos->at("2").label, "kept");
  EXPECT_EQ(e.ids, Ints{2});
  // Empty table: empty ids; no table: neither.
  e = dizodi::ir::remoteElements(model(std::map<std::string, KVXDeviceElementInfo>{}), first);
  EXPECT_TRUE(e.infos && e.infos->empty());
  EXPECT_EQ(e.ids, Ints{});
  e = dizodi::ir::remoteElements(model(std::nullopt), first);
  EXPECT_FALSE(e.infos);
  EXPECT_FALSE(e.ids);
  EXPECT_FALSE(dizodi::ir::remoteElements(std::nullopt, first).infos);
  // Signed decimal keys sort as numbers; other keys stay in the table only,
  // each logged escaped: a key cannot end its line and forge another.
  dizodi::test::LogCapture log;
  // Six keys give three ids: "+4" reads as 4, "-3" as -3 and "1" as 1. The long number does not
  // fit 64 bits, so it is treated like text.
  e = dizodi::ir::remoteElements(model(std::map<std::string, KVXDeviceElementInfo>{{"1", other},
                                                                                   {"+4", other},
                                                                                   {"-3", other},
                                                                                   {"x", other},
                                                                                   {"99999999999999999999", other},
                                                                                   {"y\nDIZodi: forged", other}}),
                                 first);
  EXPECT_EQ(e.ids, (Ints{-3, 1, 4}));
  EXPECT_EQ(e.infos->size(), 6u);
  EXPECT_EQ(e.infos->at("1").attrs, Ints{1});
  EXPECT_TRUE(log.contains("element key \"x\""));
  EXPECT_TRUE(log.contains(R"(element key "y\nDIZodi: forged" is not)"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// A listed protocol is described in full, while a detected one is limited by the features the hub
// reported.
TEST(IrRemoteRecords, ProtocolDescriptions) {
  auto listed = dizodi::ir::protocolRemoteInfo(KVXIrProtocolType::DAIKIN_1);
  EXPECT_EQ(listed.toJson().dump(),
            R"({"uuid":"16","rid":16,"type":16,"tempRange":[16,30],"tempAllowIn":[0,1,2,3,4],"modes":[0,1,2,3,4],)"
            R"("fans":[0,1,2,3,4],"fanAllowIn":[0,1,2,3,4],"protocolCtlType":9,"acProtocol":16})");

  using C = KVXCommandType;
  // All three features together give the same lists as a listed protocol.
  auto full = dizodi::ir::detectedRemoteInfo(KVXIrProtocolType::DAIKIN_2, 53, {C::MODE, C::FAN_SPEED, C::TEMP_SET});
  EXPECT_EQ(full.toJson().dump(),
            R"({"uuid":"53","rid":53,"type":16,"tempRange":[16,30],"tempAllowIn":[0,1,2,3,4],"modes":[0,1,2,3,4],)"
            R"("fans":[0,1,2,3,4],"fanAllowIn":[0,1,2,3,4],"protocolCtlType":9,"acProtocol":53})");
  // With no features, `tempAllowIn` is left out while the other lists are present and empty. The
  // temperature range stays.
  auto bare = dizodi::ir::detectedRemoteInfo(KVXIrProtocolType::DAIKIN_2, 53, {});
  EXPECT_EQ(bare.toJson().dump(),
            R"({"uuid":"53","rid":53,"type":16,"tempRange":[16,30],"modes":[],"fans":[],"fanAllowIn":[],)"
            R"("protocolCtlType":9,"acProtocol":53})");
  // For an unknown protocol the uuid is the number of OTHER, 65536, and the rid keeps the detected
  // 4660. MODE alone is enough to fill `fanAllowIn`.
  auto other = dizodi::ir::detectedRemoteInfo(KVXIrProtocolType::OTHER, 4660, {C::MODE});
  EXPECT_EQ(other.uuid, "65536");
  EXPECT_EQ(other.rid, 4660);
  EXPECT_EQ(other.fanAllowIn, (Ints{0, 1, 2, 3, 4}));
}

}  // namespace
