#include "dizodi/records/device/product_catalogue.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

#include "dizodi/records/device/device.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/lookup_cache.h"

namespace {

using T = KVXProductType;
using K = KVXProductCategoryType;

class ProductCatalogue : public ::testing::Test {
 protected:
  void SetUp() override { dizodi::test::loadFixtureCatalogue(); }

  dizodi::test::ScopedLookupCache lookup;
};

TEST_F(ProductCatalogue, TablesInDeclarationOrder) {
  const auto& types = dizodi::allCases<T>();
  ASSERT_EQ(types.size(), 44u);
  EXPECT_EQ(types.front().value, T::HubZumBoxTv);
  EXPECT_EQ(types[17].value, T::Motor_Gate);
  EXPECT_EQ(types.back().value, T::Sarn_Coffee_Machine);
  EXPECT_EQ(dizodi::caseName(T::BM_Light_Ceilling), "BM_Light_Ceilling");

  const auto& categories = dizodi::allCases<K>();
  ASSERT_EQ(categories.size(), 33u);
  EXPECT_EQ(categories[28].raw, 1002);
  EXPECT_EQ(categories[29].raw, 1001);
  EXPECT_EQ(categories.back().value, K::COFFEE_MACHINE);

  std::size_t ids = 0;
  std::set<std::string> distinct;
  for (const auto& c : types) {
    for (const auto& id : getListProductIdOf(c.value)) distinct.insert(id);
    ids += getListProductIdOf(c.value).size();
  }
  EXPECT_EQ(ids, 127u);
  EXPECT_EQ(distinct.size(), 126u);
}

TEST_F(ProductCatalogue, FactsPerType) {
  struct Row {
    T type;
    KVXProtocolType protocol;
    K category;
    std::int64_t subCategory;
  };
  const Row rows[] = {
      {T::HubZumBoxTv, KVXProtocolType::SMARTHUB, K::MEDIA_BOX, 0},
      {T::BM_Motor, KVXProtocolType::BLUETOOTH_MESH, K::MOTOR_CONTROLLER, 0},
      {T::Motor_Curtain, KVXProtocolType::Unknow, K::CURTAINS, 30},
      {T::Motor_Gate, KVXProtocolType::Unknow, K::GATE, 31},
      {T::Sarn_Motor_Gate, KVXProtocolType::Sarn, K::GATE, 31},
      {T::USB_Dongle, KVXProtocolType::Unknow, K::USB_DONGLE, 0},
      {T::IpCamera, KVXProtocolType::Unknow, K::CAMERA, 0},
      {T::Zigbee_DoorLock, KVXProtocolType::Unknow, K::DOORLOCK, 0},
      {T::QMXCamera, KVXProtocolType::Unknow, K::CAMERA, 0},
      {T::IR_AirCondition_Remote, KVXProtocolType::IR, K::AC, 0},
      {T::Zigbee_Temp_Hum_Sensor, KVXProtocolType::ZIGBEE, K::TEMP_SENSOR, 0},
      {T::Sarn_Mini_Hub, KVXProtocolType::Sarn, K::SARN_GATEWAY, 0},
      {T::Sarn_Presensce_Sensor, KVXProtocolType::Sarn, K::PRESENSCE_SENSOR, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(protocolType(r.type), r.protocol) << dizodi::caseName(r.type);
    EXPECT_EQ(productCategoryType(r.type), r.category) << dizodi::caseName(r.type);
    EXPECT_EQ(productSubCategoryId(r.type), r.subCategory) << dizodi::caseName(r.type);
  }
  for (const auto& c : dizodi::allCases<T>()) EXPECT_TRUE(protocolType(c.value)) << c.name;

  const std::pair<T, std::optional<KVXCommandType>> logTypes[] = {
      {T::HubZumBoxTv, KVXCommandType::EVENT_TEMP_HUMID},
      {T::Zigbee_Temp_Hum_Sensor, KVXCommandType::EVENT_TEMP_HUMID},
      {T::BM_Temp_Hum_Sensor, KVXCommandType::EVENT_TEMP_HUMID},
      {T::BM_DoorSensor, KVXCommandType::EVENT_DOOR},
      {T::Zigbee_DoorSensor, KVXCommandType::EVENT_DOOR},
      {T::BM_MotionLightSensor, KVXCommandType::EVENT_MOTION},
      {T::Zigbee_MotionLightSensor, KVXCommandType::EVENT_MOTION},
  };
  std::size_t withLog = 0;
  for (const auto& c : dizodi::allCases<T>()) withLog += productLogCmdType(c.value).has_value();
  EXPECT_EQ(withLog, std::size(logTypes));
  for (const auto& [type, log] : logTypes) EXPECT_EQ(productLogCmdType(type), log) << dizodi::caseName(type);
  for (T none : {T::Zigbee_SmokeSensor, T::Zigbee_DoorLock, T::Sarn_Smoke_Sensor, T::Sarn_Motor_Gate})
    EXPECT_FALSE(productLogCmdType(none)) << dizodi::caseName(none);
}

TEST_F(ProductCatalogue, LookupById) {
  for (const auto& c : dizodi::allCases<T>()) {
    for (const auto& id : getListProductIdOf(c.value)) {
      auto found = getProductTypeBy(id);
      ASSERT_TRUE(found) << id;
      if (c.value != T::BM_Light_Tripled || id != getListProductIdOf(T::BM_Light_Chandelier)[0]) {
        EXPECT_EQ(*found, c.value) << id;
      }
    }
  }
  const std::string shared = getListProductIdOf(T::BM_Light_Chandelier).at(0);
  EXPECT_EQ(getListProductIdOf(T::BM_Light_Tripled).at(0), shared);
  EXPECT_EQ(getProductTypeBy(shared), T::BM_Light_Chandelier);

  const std::string id = getListProductIdOf(T::Sarn_Plug).at(1);
  std::string mixed = dizodi::detail::asciiLowercased(id.substr(0, 8)) + id.substr(8);
  EXPECT_EQ(getProductTypeBy(dizodi::detail::asciiLowercased(id)), T::Sarn_Plug);
  EXPECT_EQ(getProductTypeBy(mixed), T::Sarn_Plug);
  EXPECT_FALSE(getProductTypeBy(""));
  EXPECT_FALSE(getProductTypeBy("NOSUCHMODEL123"));
  EXPECT_FALSE(getProductTypeBy(id + " "));
  EXPECT_TRUE(getListProductIdOf(T::Motor_Gate).empty());
}

TEST_F(ProductCatalogue, ProductInfosOfAType) {
  const std::string shared = getListProductIdOf(T::BM_Light_Chandelier).at(0);
  const std::string plug = getListProductIdOf(T::BM_Plug).at(0);
  EXPECT_TRUE(getProductInfosOf(T::BM_Plug).empty());  // empty cache

  lookup->setProductList({
      KVXProductModel{.productID = dizodi::detail::asciiLowercased(plug), .name = "plug lower"},
      KVXProductModel{.name = "no id"},
      KVXProductModel{.productID = shared, .name = "chandelier"},
      KVXProductModel{.productID = plug, .name = "plug"},
      KVXProductModel{.productID = "", .name = "empty id"},
  });
  auto plugs = getProductInfosOf(T::BM_Plug);
  ASSERT_EQ(plugs.size(), 2u);
  EXPECT_EQ(plugs[0].name, "plug lower");
  EXPECT_EQ(plugs[1].name, "plug");
  ASSERT_EQ(getProductInfosOf(T::BM_Light_Chandelier).size(), 1u);
  ASSERT_EQ(getProductInfosOf(T::BM_Light_Tripled).size(), 1u);
  EXPECT_EQ(getProductInfosOf(T::BM_Light_Tripled)[0].name, "chandelier");
  EXPECT_TRUE(getProductInfosOf(T::Motor_Gate).empty());
}

TEST_F(ProductCatalogue, CategoryLookups) {
  using V = std::optional<std::vector<std::int64_t>>;
  const std::pair<V, K> devices[] = {
      {V(std::vector<std::int64_t>{1, 99, 0}), K::IR_DEVICE_CONTROLLER},
      {V(std::vector<std::int64_t>{1, 7, 0}), K::OTHER},
      {V(std::vector<std::int64_t>{1, 2}), K::OTHER},
      {V(std::vector<std::int64_t>{1, 2, 0, 0}), K::OTHER},
      {std::nullopt, K::OTHER},
      {V(std::vector<std::int64_t>{0, 241, 0}), K::COFFEE_MACHINE},
  };
  for (const auto& [infos, category] : devices) EXPECT_EQ(getProductTypeOf(KVXDevice{.productInfos = infos}), category);

  EXPECT_EQ(getProductTypeWith(-1), K::OTHER);
  EXPECT_EQ(getProductTypeWith(0), K::ALL);
  EXPECT_EQ(getProductTypeWith(192), K::SARN_GATEWAY);
  EXPECT_EQ(getProductTypeWith(7), K::OTHER);
  EXPECT_EQ(getProductTypeWith(1001), K::SENSOR_DEVICE);
  EXPECT_FALSE(dizodi::fromRawValue<K>(7));
}

TEST_F(ProductCatalogue, BadCatalogueIsRefusedWhole) {
  const std::string before = getListProductIdOf(T::BM_Switch).at(0);
  struct Case {
    const char* text;
    const char* mentions;
  };
  const Case cases[] = {
      {R"({"BM_Switch": ["ABCDEFGHIJKL"], "BM_Swich": ["ABCDEFGHIJKM"]})", "\"BM_Swich\""},
      {R"({"BM_Switch": ["ABCDEFGHIJKL", 5]})", "Entry 1 of \"BM_Switch\""},
      {R"({"BM_Plug": ["ABCDEFGHIJK"]})", "12 to 17"},
      {R"({"BM_Plug": ["ABCDEFGHIJKLMNOPQR"]})", "12 to 17"},
      {R"({"BM_Plug": ["abcdefghijkl"]})", "12 to 17"},
      {R"({"BM_Plug": ["ABCDEFGH-JKL"]})", "12 to 17"},
      {R"({"BM_Plug": "ABCDEFGHIJKL"})", "not a list"},
      {R"(["BM_Plug"])", "JSON object"},
      {R"({"BM_Plug": [)", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto e = dizodi::ProductCatalogue::load(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_NE(e->description().find(c.mentions), std::string::npos) << e->description();
    EXPECT_EQ(getListProductIdOf(T::BM_Switch).at(0), before) << "nothing half-loaded: " << c.text;
    EXPECT_EQ(getProductTypeBy(before), T::BM_Switch);
    EXPECT_FALSE(getProductTypeBy("ABCDEFGHIJKL"));
  }
  EXPECT_TRUE(dizodi::ProductCatalogue::loadFile("/nonexistent/catalogue.json"));
  EXPECT_TRUE(dizodi::ProductCatalogue::loadModelFeatures(R"({"lockTouch": []})"));
  EXPECT_TRUE(dizodi::ProductCatalogue::loadModelFeatures(R"({"brightnessKelvin": ["short"]})"));
  EXPECT_EQ(dizodi::ProductCatalogue::brightnessKelvinModels().size(), 5u);
}

TEST_F(ProductCatalogue, ReloadReplacesTheLists) {
  ASSERT_FALSE(dizodi::ProductCatalogue::load(R"({"Motor_Gate": ["GATE00000001"], "BM_Plug": []})"));
  EXPECT_EQ(getProductTypeBy("gate00000001"), T::Motor_Gate);
  EXPECT_TRUE(getListProductIdOf(T::BM_Switch).empty());
  EXPECT_TRUE(getListProductIdOf(T::BM_Plug).empty());
  EXPECT_EQ(dizodi::ProductCatalogue::lockTouchSettingModels().size(), 3u);  // loaded separately
}

}  // namespace
