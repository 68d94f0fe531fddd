#pragma once
// The group address that stands for a whole home: a command sent to it reaches
// every device of the home (MQTT topic "<endpoint>/<partner>/loc/<location>/49152/cmd",
// scenario target code 0002c000).
#include <cstdint>

namespace dizodi::detail {

inline constexpr std::int64_t kWholeHomeGroupAddress = 0xC000;  // 49152

}  // namespace dizodi::detail
