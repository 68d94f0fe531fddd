#pragma once
// The 16-bit state word that keys the zipped codes of an air-conditioner
// remote: power in bit 15, the mode in bits 14-12, the temperature minus 15
// (15 to 30 degrees) in bits 11-8, the two low bits of the fan speed in bits
// 7-6, and bits 5-0 always set. The catalogue's code sets are keyed by these
// words, so the layout is fixed.
#include <cstdint>
#include <optional>

#include "dizodi/frames/ir_key_codes.h"

namespace dizodi::ir {

// Field values of absent inputs are 0, as is a temperature outside 15-30 and
// a mode or fan speed of UNKNOW. FAN_SPEED_MAX packs like FAN_SPEED_AUTO and
// FAN_SPEED_DISABLE like FAN_SPEED_HIGH (two bits). The word lies in 63-53247,
// so it is never 0, 65534 or 65535.
std::uint16_t buildIrAcStateWord(std::optional<bool> isPowerOn, std::optional<KVXIrAcModeType> mode,
                                 std::optional<std::int64_t> temperature, std::optional<KVXIrAcFanType> fanSpeed);

}  // namespace dizodi::ir
