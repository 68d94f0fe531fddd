#pragma once
// Code tables of the infrared remotes whose raw values are exchanged with the
// cloud and the hubs. Here: the air-conditioner mode, fan and swing values.
#include <array>
#include <cstdint>

#include "dizodi/core/enum_table.h"

enum class KVXIrAcModeType : std::int64_t {
  UNKNOW = -1,
  AC_MODE_AUTO = 0,
  AC_MODE_COOLING = 1,
  AC_MODE_DRY = 2,
  AC_MODE_HEATING = 3,
  AC_MODE_FAN = 4,
};

template <>
struct dizodi::EnumTraits<KVXIrAcModeType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXIrAcModeType, Raw>;
  using E = KVXIrAcModeType;
  static constexpr std::array cases{
      C{E::UNKNOW, -1, "UNKNOW"},
      C{E::AC_MODE_AUTO, 0, "AC_MODE_AUTO"},
      C{E::AC_MODE_COOLING, 1, "AC_MODE_COOLING"},
      C{E::AC_MODE_DRY, 2, "AC_MODE_DRY"},
      C{E::AC_MODE_HEATING, 3, "AC_MODE_HEATING"},
      C{E::AC_MODE_FAN, 4, "AC_MODE_FAN"},
  };
};

// The raw values 5 and 6 belong to no case.
enum class KVXIrAcFanType : std::int64_t {
  UNKNOW = -1,
  FAN_SPEED_AUTO = 0,
  FAN_SPEED_LOW = 1,
  FAN_SPEED_NORMAL = 2,
  FAN_SPEED_HIGH = 3,
  FAN_SPEED_MAX = 4,
  FAN_SPEED_DISABLE = 7,
};

template <>
struct dizodi::EnumTraits<KVXIrAcFanType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXIrAcFanType, Raw>;
  using E = KVXIrAcFanType;
  static constexpr std::array cases{
      C{E::UNKNOW, -1, "UNKNOW"},
      C{E::FAN_SPEED_AUTO, 0, "FAN_SPEED_AUTO"},
      C{E::FAN_SPEED_LOW, 1, "FAN_SPEED_LOW"},
      C{E::FAN_SPEED_NORMAL, 2, "FAN_SPEED_NORMAL"},
      C{E::FAN_SPEED_HIGH, 3, "FAN_SPEED_HIGH"},
      C{E::FAN_SPEED_MAX, 4, "FAN_SPEED_MAX"},
      C{E::FAN_SPEED_DISABLE, 7, "FAN_SPEED_DISABLE"},
  };
};

enum class KVXIrAcSwingType : std::int64_t {
  FAN_SWING_AUTO = 0,
  FAN_SWING_LOW = 1,
  FAN_SWING_NORMAL = 2,
  FAN_SWING_HIGH = 3,
};

template <>
struct dizodi::EnumTraits<KVXIrAcSwingType> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXIrAcSwingType, Raw>;
  using E = KVXIrAcSwingType;
  static constexpr std::array cases{
      C{E::FAN_SWING_AUTO, 0, "FAN_SWING_AUTO"},
      C{E::FAN_SWING_LOW, 1, "FAN_SWING_LOW"},
      C{E::FAN_SWING_NORMAL, 2, "FAN_SWING_NORMAL"},
      C{E::FAN_SWING_HIGH, 3, "FAN_SWING_HIGH"},
  };
};
