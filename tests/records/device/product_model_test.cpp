/*
 * Checks how product records decode from JSON, derive values and encode back. Text goes through
 * fromJson, or through tryDecodeText where a decode may fail, and the result is read through
 * fields, derived getters and the dumped JSON. The model refuses wrongly typed keys, while its
 * extra info only loses the bad entry. The model's extra info computes its feature lists from
 * elmInfos, whereas the standalone extra info reads them from the text.
 */
#include "dizodi/records/device/product_model.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::Json;

TEST(ProductModel, EmptyObjectHasNothing) {
  auto m = KVXProductModel::fromJson(Json::parse("{}"));
  EXPECT_FALSE(m.productID || m.name || m.kvxProductExtraInfo || m.baseInfo || m.categoryInfo || m.uuid);
  EXPECT_FALSE(m.categoryID() || m.subCategoryID() || m.kvxProductProtocol() || m.manufacturerID());
  EXPECT_EQ(m.toJson().dump(), "{}");
}

TEST(ProductModel, DerivedEntries) {
  // The getters read fixed positions: category and subcategory are entries 0 and 1 of
  // categoryInfo, protocol and manufacturer are entries 1 and 2 of baseInfo. A list too short for
  // a position gives no value, so [2] has a category but no subcategory.
  auto m = KVXProductModel::fromJson(Json::parse(R"({"categoryInfo": [2], "baseInfo": [1, 20]})"));
  EXPECT_EQ(m.categoryID(), 2);
  EXPECT_FALSE(m.subCategoryID());
  EXPECT_EQ(m.kvxProductProtocol(), 20);
  EXPECT_FALSE(m.manufacturerID());
  m = KVXProductModel::fromJson(Json::parse(R"({"categoryInfo": [19, 31], "baseInfo": [1, 20, 1002]})"));
  EXPECT_EQ(m.subCategoryID(), 31);
  EXPECT_EQ(m.manufacturerID(), 1002);
}

TEST(ProductModel, StrictModelLenientExtraInfo) {
  struct Case {
    const char* text;
    bool decodes;
  };
  // In the model itself a present key of the wrong type fails the whole decode, and null counts as
  // absent. The last case still decodes because bad entries inside extraInfo do not reach the
  // model.
  const Case cases[] = {
      {R"({"modelId": 5})", false},
      {R"({"baseInfo": "1,2"})", false},
      {R"({"extraInfo": "x"})", false},
      {R"({"extraInfo": []})", false},
      {R"({"addressType": 1.5})", false},
      {R"({"modelId": null, "name": null, "extraInfo": null})", true},
      {R"({"extraInfo": {"orientation": "up", "model": "M", "secureVer": [1], "elmInfos": 3}})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dizodi::json::tryDecodeText<KVXProductModel>(c.text).has_value(), c.decodes) << c.text;

  auto m = KVXProductModel::fromJson(Json::parse(R"({"extraInfo": {"orientation": "up", "model": "M"}})"));
  EXPECT_FALSE(m.kvxProductExtraInfo->orientation);
  EXPECT_EQ(m.kvxProductExtraInfo->model, "M");
}

TEST(ProductModel, FeaturesComeFromTheElementsAttributes) {
  auto x = KVXProductModelExtraInfo::fromJson(Json::parse(
      R"({"elmInfos": {"1": {"attrs": [1, 2]}, "2": {"attrs": [2, 3]}, "3": {}}, "features": [9], "eventFeatures": [9]})"));
  ASSERT_TRUE(x.features && x.eventFeatures);
  // Sorted on a copy, so the check does not depend on the order of the collected values. Attribute
  // 2 is in elements 1 and 2 but is listed once, element 3 has no attrs and adds nothing, and the
  // literal [9] lists are ignored.
  auto sorted = *x.features;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(x.features, x.eventFeatures);

  x = KVXProductModelExtraInfo::fromJson(Json::parse(R"({"elmInfos": {"1": {}}})"));
  // An elmInfos without attributes gives an empty list; no elmInfos at all leaves both lists
  // unset, whatever the features key holds.
  EXPECT_EQ(x.features, std::vector<std::int64_t>{});
  x = KVXProductModelExtraInfo::fromJson(Json::parse(R"({"features": [1]})"));
  EXPECT_FALSE(x.features || x.eventFeatures);

  // The standalone extra info reads them as ordinary keys.
  auto p = KVXProductExtraInfo::fromJson(Json::parse(R"({"features": [1], "eventFeatures": [2], "switchlayout": [3],
                                                         "switchLayout": [4], "year": 2024})"));
  EXPECT_EQ(p.features, std::vector<std::int64_t>{1});
  EXPECT_EQ(p.eventFeatures, std::vector<std::int64_t>{2});
  // Keys are case-sensitive: the [4] under switchLayout is not read here and is missing from the
  // encoded text.
  EXPECT_EQ(p.switchlayout, std::vector<std::int64_t>{3});
  // A number under year leaves the field unset instead of failing the decode.
  EXPECT_FALSE(p.year);
  EXPECT_EQ(p.toJson().dump(), R"({"features":[1],"eventFeatures":[2],"switchlayout":[3]})");
}

TEST(ProductModel, EncodesInKeyOrderWithoutDerivedFeatures) {
  // The input keys stand in exactly the reverse of the expected order, so the text matches only if
  // the encoder imposes its own order.
  auto m = KVXProductModel::fromJson(Json::parse(R"({"addressType": 1, "uuid": "u", "partnerId": "p",
      "extraInfo": {"knobState": [1], "luxRange": [2], "motionState": [3], "btnState": [4], "kelvinRange": [5],
                    "secureVer": 6, "switchLayout": [7], "orientation": 8, "elmInfos": {"1": {"attrs": [9]}},
                    "model": "M"},
      "updatedAt": "b", "createdAt": "a", "categoryInfo": [2], "baseInfo": [1], "name": "N", "modelId": "ID"})"));
  EXPECT_EQ(m.toJson().dump(),
            R"({"modelId":"ID","name":"N","baseInfo":[1],"categoryInfo":[2],"createdAt":"a","updatedAt":"b",)"
            R"("extraInfo":{"model":"M","elmInfos":{"1":{"attrs":[9]}},"orientation":8,"switchLayout":[7],)"
            R"("secureVer":6,"kelvinRange":[5],"btnState":[4],"motionState":[3],"luxRange":[2],"knobState":[1]},)"
            R"("partnerId":"p","uuid":"u","addressType":1})");
  // Feature lists stay out of the output even when they are set in memory and not derived.
  KVXProductModelExtraInfo x;
  x.features = std::vector<std::int64_t>{1};
  EXPECT_EQ(x.toJson().dump(), "{}");
}

}  // namespace
