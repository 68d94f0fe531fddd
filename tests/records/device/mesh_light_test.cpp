#include "dizodi/records/device/internal/mesh_light.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>

namespace {

using T = KVXProductType;

TEST(MeshLight, ExactlyTheMeshLightTypes) {
  constexpr std::array lights{T::BM_Light_DownLight, T::BM_Light_Bulb,       T::BM_Light_Ceilling, T::BM_Light_Panel,
                              T::BM_Light_SpotLight, T::BM_Light_Chandelier, T::BM_Light_Tripled};
  for (const auto& c : dizodi::allCases<T>()) {
    EXPECT_EQ(dizodi::device::isMeshLight(c.value), std::ranges::find(lights, c.value) != lights.end()) << c.name;
  }
  EXPECT_FALSE(dizodi::device::isMeshLight(std::nullopt));
}

}  // namespace
