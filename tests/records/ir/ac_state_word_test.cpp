/*
 * Checks the 16-bit word that buildIrAcStateWord packs from four optional air conditioner
 * settings. Each row of one table pairs the settings with the exact word, so a shifted field or a
 * changed default shows up as a mismatch.
 */
#include "dizodi/records/ir/ac_state_word.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

using dizodi::ir::buildIrAcStateWord;
using F = KVXIrAcFanType;
using M = KVXIrAcModeType;

// The rows fix the layout: bit 15 is power, bits 12 to 14 the mode, bits 8 to 11 the temperature
// minus 15, bits 6 and 7 the fan, and the low six bits are set. Cooling at 25 degrees with a low
// fan is 0x8000 + 0x1000 + 0x0A00 + 0x0040 + 0x003F = 0x9A7F.
TEST(AcStateWord, PacksPowerModeTemperatureAndFan) {
  struct Case {
    std::optional<bool> power;
    std::optional<M> mode;
    std::optional<std::int64_t> temperature;
    std::optional<F> fan;
    std::uint16_t word;
  };
  const Case cases[] = {
      {true, M::AC_MODE_COOLING, 25, F::FAN_SPEED_LOW, 0x9A7F},
      {false, M::AC_MODE_AUTO, 15, F::FAN_SPEED_AUTO, 0x003F},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0x003F},
      {true, M::AC_MODE_FAN, 30, F::FAN_SPEED_DISABLE, 0xCFFF},  // DISABLE packs like HIGH
      {true, M::AC_MODE_DRY, 31, F::FAN_SPEED_MAX, 0xA03F},      // 31 degrees out of range, MAX like AUTO
      {std::nullopt, M::AC_MODE_HEATING, 16, F::FAN_SPEED_HIGH, 0x31FF},
      {true, std::nullopt, std::nullopt, std::nullopt, 0x803F},
      {std::nullopt, M::AC_MODE_COOLING, std::nullopt, std::nullopt, 0x103F},
      {std::nullopt, std::nullopt, 14, std::nullopt, 0x003F},
      {std::nullopt, std::nullopt, 15, std::nullopt, 0x003F},
      {std::nullopt, std::nullopt, 30, std::nullopt, 0x0F3F},
      // UNKNOW mode or fan packs as absent.
      {true, M::UNKNOW, 20, F::UNKNOW, 0x853F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildIrAcStateWord(c.power, c.mode, c.temperature, c.fan), c.word)
        << "power " << c.power.value_or(false) << " temperature " << c.temperature.value_or(-99);
  }
}

}  // namespace
