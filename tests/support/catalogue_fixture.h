#pragma once
// Loads the test product catalogue (tests/fixtures/product_catalogue.json and
// product_model_features.json): ids of the real shapes and counts, one id
// listed under both BM_Light_Chandelier and BM_Light_Tripled, none for Motor_Gate.
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/device/product_model.h"

namespace dizodi::test {

// The path of a file under tests/fixtures.
std::string fixturePath(const std::string& name);

// Products of the fixture catalogue that tests name by id.
inline constexpr const char* kHubProduct = "793CF4220C917B85";    // HubZumBoxTv
inline constexpr const char* kLightProduct = "FXBMLIGH07827652";  // BM_Light_Bulb
inline constexpr const char* kMotorProduct = "FXBMMOTO11549921";  // BM_Motor

// A product model of the given id and name.
inline KVXProductModel productModel(std::optional<std::string> id, std::string name) {
  KVXProductModel m;
  m.productID = std::move(id);
  m.name = std::move(name);
  return m;
}

inline void loadFixtureCatalogue() {
  auto e = dizodi::ProductCatalogue::loadFile(fixturePath("product_catalogue.json"));
  ASSERT_FALSE(e) << e->description();
  e = dizodi::ProductCatalogue::loadModelFeaturesFile(fixturePath("product_model_features.json"));
  ASSERT_FALSE(e) << e->description();
}

}  // namespace dizodi::test
