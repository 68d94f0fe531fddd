/*
 * Checks the JSON form of an IR remote's description and the typed views computed from it. Number
 * lists are stored exactly as received, and methods such as acModes and availableFanValues sort
 * and convert a copy when asked, so unknown numbers survive a round trip. Decoding is stricter for
 * single enum fields, where an unknown number makes the whole decode fail. The last test covers
 * the enums and lookup functions that link protocols, manufacturers and product categories.
 */
#include "dizodi/records/ir/ir_remote_info.h"

#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/json.h"
#include "dizodi/records/device/product_catalogue.h"

namespace {

using dizodi::json::Json;
using F = KVXIrAcFanType;
using M = KVXIrAcModeType;

// The views sort by stored number before converting, and an unknown number becomes UNKNOW in its
// sorted place. Modes 4, -1, 1, 9 sort to -1, 1, 4, 9, so UNKNOW appears at both ends. Sorting
// after the conversion would put both at the front.
TEST(IrRemoteInfo, CatalogueAnswerKeepsUnknownValuesAndSortsViews) {
  auto r = KVXIrRemoteInfo::fromJson(Json::parse(R"({"rid": 12, "modes": [4, -1, 1, 9]})"));
  EXPECT_EQ(r.rid, 12);
  EXPECT_EQ(r.modes, (std::vector<std::int64_t>{4, -1, 1, 9}));
  EXPECT_EQ(r.acModes(), (std::vector<M>{M::UNKNOW, M::AC_MODE_COOLING, M::AC_MODE_FAN, M::UNKNOW}));
  EXPECT_EQ(r.toJson().dump(), R"({"rid":12,"modes":[4,-1,1,9]})");

  r = KVXIrRemoteInfo::fromJson(Json::parse(R"({"fans": [7, 0, 2, 5], "fanAllowIn": [], "tempAllowIn": [3]})"));
  EXPECT_EQ(r.availableFanValues(),
            (std::vector<F>{F::FAN_SPEED_AUTO, F::FAN_SPEED_NORMAL, F::UNKNOW, F::FAN_SPEED_DISABLE}));
  // Calling the view must not reorder the field, because toJson writes the list from it.
  EXPECT_EQ(r.fans, (std::vector<std::int64_t>{7, 0, 2, 5}));  // stored order unchanged
  EXPECT_EQ(r.fanpAllowInModes(), std::vector<M>{});
  EXPECT_EQ(r.tempAllowInModes(), std::vector<M>{M::AC_MODE_HEATING});
  EXPECT_FALSE(r.acModes());  // absent, not empty
}

// Null counts as absent, and each field must have its JSON type, down to the elements of a list.
// An unknown protocolCtlType or acProtocol is refused, in contrast to an unknown number in modes
// or fans.
TEST(IrRemoteInfo, StrictDecodingTable) {
  struct Case {
    const char* text;
    bool decodes;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"uuid": null, "rid": null, "remoteCmdData": null})", true},
      {R"({"protocolCtlType": 9, "acProtocol": 65535})", true},
      {R"({"protocolCtlType": 12})", false},
      {R"({"protocolCtlType": 7})", false},
      {R"({"acProtocol": 17})", false},
      {R"({"acProtocol": "16"})", false},
      {R"({"rid": "12"})", false},
      {R"({"modes": [1, "2"]})", false},
      {R"({"remoteCmdData": [{"key": "63"}]})", false},
      {R"({"ircs": 5})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dizodi::json::tryDecodeText<KVXIrRemoteInfo>(c.text).has_value(), c.decodes) << c.text;

  auto r = KVXIrRemoteInfo::fromJson(Json::parse(R"({"protocolCtlType": 9, "acProtocol": 65536})"));
  EXPECT_EQ(r.protocolCtlType, KVXIrProtocolCtlType::KVIrPrtcAc);
  EXPECT_EQ(r.acProtocol, KVXIrProtocolType::OTHER);
  EXPECT_EQ(r.toJson().dump(), R"({"protocolCtlType":9,"acProtocol":65536})");
}

// The input already lists its keys in the order toJson writes them, so comparing the whole text
// checks that order as well as the values. Moving a field in the encoder fails here.
TEST(IrRemoteInfo, RoundTripInFieldOrder) {
  const std::string text =
      R"({"uuid":"u","rid":1,"mrf":1010,"type":16,"ircs":"c","tempRange":[16,30],"tempAllowIn":[1],"modes":[0,1],)"
      R"("fans":[0],"fanAllowIn":[1],"remoteCmdData":[{"uuid":"c1","key":65534,"ird":"0A0B"}],"protocolCtlType":8,)"
      R"("acProtocol":16})";
  auto r = KVXIrRemoteInfo::fromJson(Json::parse(text));
  EXPECT_EQ(r.toJson().dump(), text);
}

TEST(IrRemoteInfo, InitialiserAndSetValueInfo) {
  // The arguments run range, modes, fans, temperature modes, fan modes, which is not the JSON
  // order. Enums are stored as raw numbers, with duplicates kept, and UNKNOW becomes -1.
  KVXIrRemoteInfo r({16, 17}, {M::AC_MODE_AUTO}, {F::FAN_SPEED_DISABLE, F::UNKNOW}, {}, {M::UNKNOW, M::UNKNOW});
  EXPECT_EQ(r.fans, (std::vector<std::int64_t>{7, -1}));
  EXPECT_EQ(r.fanAllowIn, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(r.availableFanValues(), (std::vector<F>{F::UNKNOW, F::FAN_SPEED_DISABLE}));
  // An empty list is written as [], while fields that were never set, such as uuid, are left out.
  EXPECT_EQ(r.toJson().dump(),
            R"({"tempRange":[16,17],"tempAllowIn":[],"modes":[0],"fans":[7,-1],"fanAllowIn":[-1,-1]})");
}

// cmdType is looked up from the key on request. A key without a matching command, such as 5, still
// decodes and only the view is empty, whereas a field of the wrong JSON type throws.
TEST(IrRemoteCmdZipData, CmdType) {
  auto code = [](const char* text) { return KVXIrRemoteCmdZipData::fromJson(Json::parse(text)); };
  EXPECT_EQ(code(R"({"key": 63})").cmdType(), KVXIrLearningCmdType::FAN_SPEED);
  EXPECT_EQ(code(R"({"key": 65534})").cmdType(), KVXIrLearningCmdType::TO_BE_DETERMINE);
  EXPECT_FALSE(code(R"({"key": 5})").cmdType());
  EXPECT_FALSE(code(R"({})").cmdType());
  EXPECT_THROW(code(R"({"ird": 5})"), dizodi::json::DecodeError);
}

TEST(IrCodeTables, RawValuesAndLookups) {
  EXPECT_EQ(dizodi::allCases<KVXManufacturer>().size(), 54u);
  EXPECT_EQ(dizodi::allCases<KVXIrProtocolType>().size(), 62u);
  EXPECT_EQ(dizodi::fromRawValue<KVXManufacturer>(37), KVXManufacturer::CARRIER);
  EXPECT_EQ(dizodi::fromRawValue<KVXManufacturer>(54), KVXManufacturer::VESTEL);
  EXPECT_EQ(dizodi::fromRawValue<KVXManufacturer>(-1), KVXManufacturer::UNKNOWN);
  EXPECT_FALSE(dizodi::fromRawValue<KVXManufacturer>(1030));
  EXPECT_FALSE(dizodi::fromRawValue<KVXManufacturer>(2001));
  // The raw values have gaps: fans 5 and 6, protocol 17 and learning command 3 have no case. Code
  // that steps through numbers instead of calling allCases has to expect empty results.
  EXPECT_FALSE(dizodi::fromRawValue<F>(5));
  EXPECT_FALSE(dizodi::fromRawValue<F>(6));
  EXPECT_EQ(dizodi::fromRawValue<KVXIrProtocolType>(16), KVXIrProtocolType::DAIKIN_1);
  EXPECT_FALSE(dizodi::fromRawValue<KVXIrProtocolType>(17));
  EXPECT_FALSE(dizodi::fromRawValue<KVXIrProtocolCtlType>(7));
  // These two lines fix the order of the list as well as its content.
  EXPECT_EQ(dizodi::allCases<KVXIrLearningCmdType>()[0].value, KVXIrLearningCmdType::POWER_ON);
  EXPECT_EQ(dizodi::allCases<KVXIrLearningCmdType>()[1].value, KVXIrLearningCmdType::POWER_OFF);
  EXPECT_FALSE(dizodi::fromRawValue<KVXIrLearningCmdType>(3));
  EXPECT_EQ(dizodi::allCases<KVXIrAcSwingType>().size(), 4u);

  EXPECT_EQ(getManufacturerBy(KVXIrProtocolType::VESTEL_1), KVXManufacturer::VESTEL);
  EXPECT_EQ(getManufacturerBy(KVXIrProtocolType::MITSUBISHI_4), KVXManufacturer::MITSUBISHI_ELECTRIC);
  EXPECT_EQ(getManufacturerBy(KVXIrProtocolType::CASPER_2), KVXManufacturer::CASPER);
  // OTHER has a manufacturer of its own, while NEC, SYMPHONY and UNKNOWN give none, so callers
  // must handle an empty result.
  EXPECT_EQ(getManufacturerBy(KVXIrProtocolType::OTHER), KVXManufacturer::OTHER);
  EXPECT_FALSE(getManufacturerBy(KVXIrProtocolType::NEC));
  EXPECT_FALSE(getManufacturerBy(KVXIrProtocolType::SYMPHONY));
  EXPECT_FALSE(getManufacturerBy(KVXIrProtocolType::UNKNOWN));

  EXPECT_EQ(getListProtocolOf(KVXManufacturer::DAIKIN, KVXProductCategoryType::AC).size(), 10u);
  // The two lookups are not exact inverses: CASPER_2 belongs to CASPER above but is not in this
  // list.
  EXPECT_EQ(getListProtocolOf(KVXManufacturer::CASPER, KVXProductCategoryType::AC),
            (std::vector<KVXIrProtocolType>{KVXIrProtocolType::CASPER_1, KVXIrProtocolType::CASPER_3}));
  // Both a category without protocols and a manufacturer without them give an empty list, not an
  // error.
  EXPECT_TRUE(getListProtocolOf(KVXManufacturer::DAIKIN, KVXProductCategoryType::TV).empty());
  EXPECT_TRUE(getListProtocolOf(KVXManufacturer::TCL, KVXProductCategoryType::AC).empty());
  EXPECT_EQ(getListIrTvManufacturers().size(), 6u);
  EXPECT_EQ(getListIrAirConditionerManufacturers().size(), 16u);
  EXPECT_EQ(getListFanRemoteCmd().size(), 14u);
  EXPECT_EQ(getListFanRemoteCmd().front(), KVXIrLearningCmdType::POWER_SWITCH);
}

}  // namespace
