/*
 * Defines three enums with fixed raw numbers and, for each, an EnumTraits specialization that
 * pairs every enumerator with its number and its name as text. The numbers stand in both places
 * and nothing here ties them together, so a new or changed enumerator needs the same edit in its
 * table. The tables are constexpr arrays, which makes them usable at compile time.
 */
#pragma once
// The infrared values a hub reads and reports inside command values: the
// air-conditioner mode and fan speed, and the keys of TV and air-conditioner
// remotes. Their raw values are fixed by the hubs. The rest of the remote
// code tables (brands, protocols, learned commands) are in ir/ir_code_tables.h.
#include <array>
#include <cstdint>

#include "dizodi/core/enum_table.h"

// Air-conditioner mode; UNKNOW cannot be sent.
enum class KVXIrAcModeType : std::int64_t {
  // Lies outside the unsigned ranges, so FrameDraft's byte and unsigned writers refuse it, while
  // putS16 would accept it and write FF FF.
  UNKNOW = -1,
  AC_MODE_AUTO = 0,
  AC_MODE_COOLING = 1,
  AC_MODE_DRY = 2,
  AC_MODE_HEATING = 3,
  AC_MODE_FAN = 4,
};

// Must be declared before any use that would instantiate EnumTraits for this enum. Raw has to be
// signed to hold the -1 of UNKNOW.
template <>
struct dizodi::EnumTraits<KVXIrAcModeType> {
  using Raw = std::int64_t;
  using E = KVXIrAcModeType;
  using C = EnumCase<E, Raw>;
  // The array size is deduced from the rows, so adding a row needs no count to be changed.
  static constexpr std::array cases{
      C{E::UNKNOW, -1, "UNKNOW"},
      C{E::AC_MODE_AUTO, 0, "AC_MODE_AUTO"},
      C{E::AC_MODE_COOLING, 1, "AC_MODE_COOLING"},
      C{E::AC_MODE_DRY, 2, "AC_MODE_DRY"},
      C{E::AC_MODE_HEATING, 3, "AC_MODE_HEATING"},
      C{E::AC_MODE_FAN, 4, "AC_MODE_FAN"},
  };
};

// Air-conditioner fan speed; 5 and 6 are no fan speed, UNKNOW cannot be sent.
enum class KVXIrAcFanType : std::int64_t {
  UNKNOW = -1,
  FAN_SPEED_AUTO = 0,
  FAN_SPEED_LOW = 1,
  FAN_SPEED_NORMAL = 2,
  FAN_SPEED_HIGH = 3,
  FAN_SPEED_MAX = 4,
  // Stepping up from FAN_SPEED_MAX does not lead here: 4 + 1 is 5, which names no enumerator.
  FAN_SPEED_DISABLE = 7,
};

template <>
struct dizodi::EnumTraits<KVXIrAcFanType> {
  using Raw = std::int64_t;
  using E = KVXIrAcFanType;
  using C = EnumCase<E, Raw>;
  // A row's position is not its raw value: UNKNOW takes index 0, so FAN_SPEED_AUTO (0) is at index
  // 1 and FAN_SPEED_DISABLE (7) at index 6.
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

// Keys of TV and air-conditioner remotes.
enum class KVXIrRemoteCmdType : std::int64_t {
  UNKNOW = -1,
  // The digit keys equal their digit, so NUM_0 to NUM_9 can be reached from a number 0 to 9 by a
  // cast.
  NUM_0 = 0,
  NUM_1 = 1,
  NUM_2 = 2,
  NUM_3 = 3,
  NUM_4 = 4,
  NUM_5 = 5,
  NUM_6 = 6,
  NUM_7 = 7,
  NUM_8 = 8,
  NUM_9 = 9,
  POWER = 10,
  POWER_ON = 11,
  POWER_OFF = 12,
  CHANNEL_UP = 13,
  CHANNEL_DOWN = 14,
  CHANNEL_LIST = 15,
  VOL_UP = 16,
  VOL_DOWN = 17,
  MUTE = 18,
  OK = 19,
  UP = 20,
  DOWN = 21,
  LEFT = 22,
  RIGHT = 23,
  MENU = 24,
  BACK = 25,
  HOME = 26,
  EXIT = 27,
  INPUT = 28,
  PLAY = 29,
  STOP = 30,
  PAUSE = 31,
  MODE = 32,
  // The values jump from 32 to 60 here, so a cast from a number in between gives a value with no
  // name.
  SLEEP = 60,
  SWING = 61,
  SWING_MODE = 62,
  FAN_SPEED = 63,
  FAN_SPEED_UP = 64,
  FAN_SPEED_DOWN = 65,
  TIMING = 66,
  ANION_AC = 67,
  INSECT_REPELLENT = 68,
  // From here on the values need more than one byte: FrameDraft's byte refuses 256, while its u16
  // writes HIGH (258) as 01 02.
  LOW = 256,
  MEDIUM = 257,
  HIGH = 258,
};

template <>
struct dizodi::EnumTraits<KVXIrRemoteCmdType> {
  using Raw = std::int64_t;
  using E = KVXIrRemoteCmdType;
  using C = EnumCase<E, Raw>;
  // The gaps in the numbers are not filled with rows, so a lookup has to compare raw values: SLEEP
  // (60) is at index 34, right after MODE (32) at 33.
  static constexpr std::array cases{
      C{E::UNKNOW, -1, "UNKNOW"},
      C{E::NUM_0, 0, "NUM_0"},
      C{E::NUM_1, 1, "NUM_1"},
      C{E::NUM_2, 2, "NUM_2"},
      C{E::NUM_3, 3, "NUM_3"},
      C{E::NUM_4, 4, "NUM_4"},
      C{E::NUM_5, 5, "NUM_5"},
      C{E::NUM_6, 6, "NUM_6"},
      C{E::NUM_7, 7, "NUM_7"},
      C{E::NUM_8, 8, "NUM_8"},
      C{E::NUM_9, 9, "NUM_9"},
      C{E::POWER, 10, "POWER"},
      C{E::POWER_ON, 11, "POWER_ON"},
      C{E::POWER_OFF, 12, "POWER_OFF"},
      C{E::CHANNEL_UP, 13, "CHANNEL_UP"},
      C{E::CHANNEL_DOWN, 14, "CHANNEL_DOWN"},
      C{E::CHANNEL_LIST, 15, "CHANNEL_LIST"},
      C{E::VOL_UP, 16, "VOL_UP"},
      C{E::VOL_DOWN, 17, "VOL_DOWN"},
      C{E::MUTE, 18, "MUTE"},
      C{E::OK, 19, "OK"},
      C{E::UP, 20, "UP"},
      C{E::DOWN, 21, "DOWN"},
      C{E::LEFT, 22, "LEFT"},
      C{E::RIGHT, 23, "RIGHT"},
      C{E::MENU, 24, "MENU"},
      C{E::BACK, 25, "BACK"},
      C{E::HOME, 26, "HOME"},
      C{E::EXIT, 27, "EXIT"},
      C{E::INPUT, 28, "INPUT"},
      C{E::PLAY, 29, "PLAY"},
      C{E::STOP, 30, "STOP"},
      C{E::PAUSE, 31, "PAUSE"},
      C{E::MODE, 32, "MODE"},
      C{E::SLEEP, 60, "SLEEP"},
      C{E::SWING, 61, "SWING"},
      C{E::SWING_MODE, 62, "SWING_MODE"},
      C{E::FAN_SPEED, 63, "FAN_SPEED"},
      C{E::FAN_SPEED_UP, 64, "FAN_SPEED_UP"},
      C{E::FAN_SPEED_DOWN, 65, "FAN_SPEED_DOWN"},
      C{E::TIMING, 66, "TIMING"},
      C{E::ANION_AC, 67, "ANION_AC"},
      C{E::INSECT_REPELLENT, 68, "INSECT_REPELLENT"},
      C{E::LOW, 256, "LOW"},
      C{E::MEDIUM, 257, "MEDIUM"},
      C{E::HIGH, 258, "HIGH"},
  };
};
