/*
 * Packs four optional air-conditioner settings into one word by setting bits over a fixed base.
 */
#include "dizodi/records/ir/ac_state_word.h"

namespace dizodi::ir {

// Power on, mode value 1, 25 degrees and fan value 2 give 0x8000 | 0x1000 | 0x0A00 | 0x0080 | 0x3F
// = 0x9ABF.
std::uint16_t buildIrAcStateWord(std::optional<bool> isPowerOn, std::optional<KVXIrAcModeType> mode,
                                 std::optional<std::int64_t> temperature, std::optional<KVXIrAcFanType> fanSpeed) {
  std::uint16_t word = 0x3F;
  if (isPowerOn.value_or(false)) word |= 0x8000;
  if (mode && *mode != KVXIrAcModeType::UNKNOW) word |= static_cast<std::uint16_t>((rawValue(*mode) & 0x7) << 12);
  if (temperature && *temperature >= 15 && *temperature <= 30) {
    word |= static_cast<std::uint16_t>((*temperature - 15) << 8);
  }
  if (fanSpeed && *fanSpeed != KVXIrAcFanType::UNKNOW) {
    word |= static_cast<std::uint16_t>((rawValue(*fanSpeed) & 0x3) << 6);
  }
  return word;
}

}  // namespace dizodi::ir
