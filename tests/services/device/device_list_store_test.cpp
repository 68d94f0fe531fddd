#include "dizodi/services/device/device_list_store.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/core/json.h"

#include "support/catalogue_fixture.h"

namespace {

using dizodi::test::kMotorProduct;
using dizodi::test::productModel;

using dizodi::Snapshot;
using dizodi::device::DeviceListStore;
using Records = std::vector<DeviceListStore::Record>;

std::vector<KVXDevice> answer(const std::string& text) {
  return dizodi::json::decodeText<std::vector<KVXDevice>>(text);
}

Snapshot<KVXDevice> held(const Records& records) {
  return Snapshot<KVXDevice>(std::make_shared<const Records>(records));
}

const KVXProductModel* modelAt(const KVXDevice& d) { return d.productInfo ? &*d.productInfo : nullptr; }

// Records of one product share one model, also across answers; a record an
// answer brings back as the cache holds it (in its place or elsewhere) stays
// the cache's, one that changed, a motor and a second record of one uuid are
// made anew; a catalogue of other records gives every record its new model.
TEST(DeviceListStore, KeepsTheRecordsTheCacheHoldsAsTheyAre) {
  dizodi::test::loadFixtureCatalogue();
  DeviceListStore store;
  const auto catalogue =
      Snapshot<KVXProductModel>::of({productModel("P", "plug"), productModel(kMotorProduct, "motor")});
  const auto first = store.records(answer(R"([{"uuid":"a","productId":"P"},{"uuid":"b","productId":"P"},
      {"uuid":"c","productId":"X","label":"c"},{"uuid":"m","productId":")" +
                                          std::string(kMotorProduct) + R"("},{"uuid":"d"}])"),
                                   catalogue, Snapshot<KVXDevice>());
  ASSERT_EQ(first.size(), 5u);
  ASSERT_TRUE(first[0]->productInfo);
  EXPECT_EQ(first[0]->productInfo->name, "plug");
  EXPECT_EQ(modelAt(*first[0]), modelAt(*first[1]));
  EXPECT_FALSE(first[2]->productInfo);
  EXPECT_EQ(first[3]->productInfos, (std::vector<std::int64_t>{100, 19, 30}));
  EXPECT_EQ(first[3]->productInfo->name, "motor");

  // b and a swapped, c relabelled, d twice.
  const auto second = store.records(answer(R"([{"uuid":"b","productId":"P"},{"uuid":"a","productId":"P"},
      {"uuid":"c","productId":"X","label":"new"},{"uuid":"m","productId":")" +
                                           std::string(kMotorProduct) + R"("},{"uuid":"d"},{"uuid":"d"}])"),
                                    catalogue, held(first));
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0], first[1]);
  EXPECT_EQ(second[1], first[0]);
  EXPECT_NE(second[2], first[2]);
  EXPECT_EQ(second[2]->label, "new");
  EXPECT_NE(second[3], first[3]);
  EXPECT_EQ(second[3]->productInfos, (std::vector<std::int64_t>{100, 19, 30}));
  EXPECT_EQ(second[4], first[4]);
  EXPECT_NE(second[5], first[4]);
  EXPECT_EQ(second[5]->uuid, "d");

  // A record the library changed since it was stored is stored anew.
  auto changed = std::make_shared<KVXDevice>(*second[1]);
  changed->cid = 7;
  Records cached = second;
  cached[1] = changed;
  const auto third =
      store.records(answer(R"([{"uuid":"b","productId":"P"},{"uuid":"a","productId":"P"}])"), catalogue, held(cached));
  EXPECT_EQ(third[0], second[0]);
  EXPECT_NE(third[1], changed);
  EXPECT_EQ(third[1]->cid, 0);

  const auto renamed = Snapshot<KVXProductModel>::of({productModel("P", "renamed plug")});
  const auto fourth =
      store.records(answer(R"([{"uuid":"b","productId":"P"},{"uuid":"a","productId":"P"}])"), renamed, held(third));
  EXPECT_NE(fourth[0], third[0]);
  EXPECT_EQ(fourth[0]->productInfo->name, "renamed plug");
  EXPECT_EQ(modelAt(*fourth[0]), modelAt(*fourth[1]));
  EXPECT_EQ(third[0]->productInfo->name, "plug");
}

// Which products are motors is read again once the catalogue's id lists are
// loaded anew.
TEST(DeviceListStore, TheMotorRuleFollowsTheCatalogueLoaded) {
  DeviceListStore store;
  const auto list = answer(R"([{"uuid":"a","productId":"FXTESTMOTOR0001","productInfos":[1,2,3]}])");
  auto infosWith = [&](const char* catalogue) {
    EXPECT_FALSE(dizodi::ProductCatalogue::load(catalogue));
    return store.records(list, Snapshot<KVXProductModel>(), Snapshot<KVXDevice>())[0]->productInfos;
  };
  const std::vector<std::int64_t> motor{100, 19, 30};
  const std::vector<std::int64_t> own{1, 2, 3};
  EXPECT_EQ(infosWith(R"({"BM_Motor":["FXTESTMOTOR0001"]})"), motor);
  EXPECT_EQ(infosWith(R"({"BM_Motor":[]})"), own);
  EXPECT_EQ(infosWith(R"({"Zigbee_Motor":["FXTESTMOTOR0001"]})"), motor);
  dizodi::test::loadFixtureCatalogue();
}

}  // namespace
