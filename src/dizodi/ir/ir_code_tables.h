/*
 * Gives five enums fixed raw numbers and pairs each with an EnumTraits specialization whose cases
 * array lists the enumerator, its number and its name, so that generic code can go through the
 * values. The enums hold no state and depend on each other only through the functions declared at
 * the end. There getManufacturerBy leads from a protocol family to its brand, and
 * getListProtocolOf from a brand and a product category to the families on offer. A change to an
 * enumerator has to be made twice, in the enum and in its cases array.
 */
#pragma once
// Code tables of infrared remotes whose raw values are exchanged with the
// cloud's remote catalogue and with the hubs, so they are fixed: brands,
// air-conditioner protocol families, how a remote is driven, air-conditioner
// mode, fan speed and swing, the keys of TV and air-conditioner remotes, and
// the commands of a learned remote.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/frames/ir_key_codes.h"

// This declaration without enumerators is enough to cast 16 to the type and to pass it by value
// below, because the underlying type is stated. That type must stay the same as in the full
// definition, or the two declarations no longer compile together.
enum class KVXProductCategoryType : std::int64_t;

namespace dizodi::detail {
// The air-conditioner category (KVXProductCategoryType::AC, defined with the
// product catalogue, which checks that the two agree).
inline constexpr auto kAirConditionerCategory = static_cast<KVXProductCategoryType>(16);
}  // namespace dizodi::detail

// Commands of a learned remote (POWER_ON is declared first although its raw
// value is 1). 65534 also keys the shared entry of every code set.
enum class KVXIrLearningCmdType : std::int64_t {
  POWER_ON = 1,
  // Zero is a real command here, so a value-initialised KVXIrLearningCmdType means POWER_OFF and
  // not "no command". Use an optional where a command may be absent.
  POWER_OFF = 0,
  POWER_SWITCH = 2,
  // The digit keys are 10 plus the digit, so digit 7 is 17 (NUM_7). Raw values 0 to 2 are the
  // power commands, so a bare digit must not be cast to this enum: 2 would become POWER_SWITCH,
  // not NUM_2.
  NUM_0 = 10,
  NUM_1 = 11,
  NUM_2 = 12,
  NUM_3 = 13,
  NUM_4 = 14,
  NUM_5 = 15,
  NUM_6 = 16,
  NUM_7 = 17,
  NUM_8 = 18,
  NUM_9 = 19,
  FAN_SPEED = 63,
  MODE = 32,
  SLEEP = 60,
  SWING = 61,
  TIMING = 66,
  // 65534 needs more than a signed 16-bit field: read back from one it would be -2 and match no
  // case.
  TO_BE_DETERMINE = 65534,
};

// The specialization follows its enum directly because it must be declared before anything uses
// EnumTraits for this type; a later one would make the program ill-formed.
template <>
struct dizodi::EnumTraits<KVXIrLearningCmdType> {
  using Raw = std::int64_t;
  using E = KVXIrLearningCmdType;
  using C = EnumCase<E, Raw>;
  // The array length is deduced from the entries, so a new command needs one more line and no
  // count to update. The number is written out again instead of being taken from the enumerator,
  // so both places must change together.
  static constexpr std::array cases{
      C{E::POWER_ON, 1, "POWER_ON"},
      C{E::POWER_OFF, 0, "POWER_OFF"},
      C{E::POWER_SWITCH, 2, "POWER_SWITCH"},
      C{E::NUM_0, 10, "NUM_0"},
      C{E::NUM_1, 11, "NUM_1"},
      C{E::NUM_2, 12, "NUM_2"},
      C{E::NUM_3, 13, "NUM_3"},
      C{E::NUM_4, 14, "NUM_4"},
      C{E::NUM_5, 15, "NUM_5"},
      C{E::NUM_6, 16, "NUM_6"},
      C{E::NUM_7, 17, "NUM_7"},
      C{E::NUM_8, 18, "NUM_8"},
      C{E::NUM_9, 19, "NUM_9"},
      C{E::FAN_SPEED, 63, "FAN_SPEED"},
      C{E::MODE, 32, "MODE"},
      C{E::SLEEP, 60, "SLEEP"},
      C{E::SWING, 61, "SWING"},
      C{E::TIMING, 66, "TIMING"},
      C{E::TO_BE_DETERMINE, 65534, "TO_BE_DETERMINE"},
  };
};

// Appliance and device brands.
enum class KVXManufacturer : std::int64_t {
  // UNKNOWN is negative, so the raw value has to stay signed wherever it is stored or sent. It is
  // not the zero value: a value-initialised KVXManufacturer is KIVO.
  UNKNOWN = -1,
  KIVO = 0,
  QMX_PLAY = 1,
  KVX = 30,
  TUYA = 40,
  YALE = 50,
  TOVANEL = 99,
  MARVESTI = 100,
  HIK = 214,
  HONEYWELL = 215,
  AOSMITH = 216,
  APPLE = 254,
  // OTHER is a listed value of its own, distinct from UNKNOWN (-1), so code that tests for one
  // does not catch the other.
  OTHER = 255,
  XIAOMI = 500,
  VIVO = 501,
  SKYWORTH = 502,
  HUAWEI = 503,
  HINSENSE = 504,
  GALANZ = 505,
  // The numbers from 1000 to 1029 are taken without a gap, up to NAGAKAWA. C++ accepts two
  // enumerators with the same number without an error, and the two brands could then no longer be
  // told apart, so check the whole list before adding one.
  SAMSUNG = 1000,
  SONY = 1001,
  LG = 1002,
  SHARP = 1003,
  TCL = 1004,
  CASPER = 1005,
  TOSHIBA = 1006,
  PANASONIC = 1007,
  LENOVO = 1008,
  HITACHI = 1009,
  DAIKIN = 1010,
  MIDEA = 1011,
  GREE = 1012,
  ELECTRONUX = 1013,
  FUJITSU = 1014,
  HUYNDAI = 1015,
  // This is one of three separate brands, next to MITSUBISHI (2003) and MITSUBISHI_INDUSTRY
  // (2004). The protocol families are named just MITSUBISHI_1 to MITSUBISHI_7, so a family's name
  // does not settle which of the three it belongs to; ask getManufacturerBy.
  MITSUBISHI_ELECTRIC = 1016,
  SANYO = 1017,
  BEKO = 1018,
  PHILIPS = 1019,
  AQUA = 1020,
  HAIER = 1021,
  CORONA = 1022,
  NEC = 1023,
  NATIONAL = 1024,
  YORK = 1025,
  CHIGO = 1026,
  JVC = 1027,
  VIZIO = 1028,
  NAGAKAWA = 1029,
  // CARRIER and VESTEL stand outside the numeric order, and their numbers 37 and 54 are also those
  // of the families CARRIER_1 and VESTEL_1. A raw number therefore means something only together
  // with its enum.
  CARRIER = 37,
  VESTEL = 54,
  DAEWOO = 2002,
  MITSUBISHI = 2003,
  MITSUBISHI_INDUSTRY = 2004,
};

template <>
struct dizodi::EnumTraits<KVXManufacturer> {
  using Raw = std::int64_t;
  using E = KVXManufacturer;
  using C = EnumCase<E, Raw>;
  // The entries keep the order of the enum, which is not ascending: 37 and 54 come after 1029. A
  // search by number must not assume sorted entries.
  static constexpr std::array cases{
      C{E::UNKNOWN, -1, "UNKNOWN"},
      C{E::KIVO, 0, "KIVO"},
      C{E::QMX_PLAY, 1, "QMX_PLAY"},
      C{E::KVX, 30, "KVX"},
      C{E::TUYA, 40, "TUYA"},
      C{E::YALE, 50, "YALE"},
      C{E::TOVANEL, 99, "TOVANEL"},
      C{E::MARVESTI, 100, "MARVESTI"},
      C{E::HIK, 214, "HIK"},
      C{E::HONEYWELL, 215, "HONEYWELL"},
      C{E::AOSMITH, 216, "AOSMITH"},
      C{E::APPLE, 254, "APPLE"},
      C{E::OTHER, 255, "OTHER"},
      C{E::XIAOMI, 500, "XIAOMI"},
      C{E::VIVO, 501, "VIVO"},
      C{E::SKYWORTH, 502, "SKYWORTH"},
      C{E::HUAWEI, 503, "HUAWEI"},
      C{E::HINSENSE, 504, "HINSENSE"},
      C{E::GALANZ, 505, "GALANZ"},
      C{E::SAMSUNG, 1000, "SAMSUNG"},
      C{E::SONY, 1001, "SONY"},
      C{E::LG, 1002, "LG"},
      C{E::SHARP, 1003, "SHARP"},
      C{E::TCL, 1004, "TCL"},
      C{E::CASPER, 1005, "CASPER"},
      C{E::TOSHIBA, 1006, "TOSHIBA"},
      C{E::PANASONIC, 1007, "PANASONIC"},
      C{E::LENOVO, 1008, "LENOVO"},
      C{E::HITACHI, 1009, "HITACHI"},
      C{E::DAIKIN, 1010, "DAIKIN"},
      C{E::MIDEA, 1011, "MIDEA"},
      C{E::GREE, 1012, "GREE"},
      C{E::ELECTRONUX, 1013, "ELECTRONUX"},
      C{E::FUJITSU, 1014, "FUJITSU"},
      C{E::HUYNDAI, 1015, "HUYNDAI"},
      C{E::MITSUBISHI_ELECTRIC, 1016, "MITSUBISHI_ELECTRIC"},
      C{E::SANYO, 1017, "SANYO"},
      C{E::BEKO, 1018, "BEKO"},
      C{E::PHILIPS, 1019, "PHILIPS"},
      C{E::AQUA, 1020, "AQUA"},
      C{E::HAIER, 1021, "HAIER"},
      C{E::CORONA, 1022, "CORONA"},
      C{E::NEC, 1023, "NEC"},
      C{E::NATIONAL, 1024, "NATIONAL"},
      C{E::YORK, 1025, "YORK"},
      C{E::CHIGO, 1026, "CHIGO"},
      C{E::JVC, 1027, "JVC"},
      C{E::VIZIO, 1028, "VIZIO"},
      C{E::NAGAKAWA, 1029, "NAGAKAWA"},
      C{E::CARRIER, 37, "CARRIER"},
      C{E::VESTEL, 54, "VESTEL"},
      C{E::DAEWOO, 2002, "DAEWOO"},
      C{E::MITSUBISHI, 2003, "MITSUBISHI"},
      C{E::MITSUBISHI_INDUSTRY, 2004, "MITSUBISHI_INDUSTRY"},
  };
};

// How a remote is driven.
enum class KVXIrProtocolCtlType : std::int64_t {
  // The numbers start at 8, so a value-initialised KVXIrProtocolCtlType equals none of the four
  // cases, and a switch over them needs a path for it.
  KVIrPrtc = 8,     // by protocol
  KVIrPrtcAc = 9,   // by air-conditioner protocol state
  KVIrRawZip = 10,  // by zipped raw code
  KVIrRaw = 11,     // by raw code
};

template <>
struct dizodi::EnumTraits<KVXIrProtocolCtlType> {
  using Raw = std::int64_t;
  using E = KVXIrProtocolCtlType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::KVIrPrtc, 8, "KVIrPrtc"},
      C{E::KVIrPrtcAc, 9, "KVIrPrtcAc"},
      C{E::KVIrRawZip, 10, "KVIrRawZip"},
      C{E::KVIrRaw, 11, "KVIrRaw"},
  };
};

// Air-conditioner protocol families; the raw value is the number of the
// decoder that reads the family.
enum class KVXIrProtocolType : std::int64_t {
  // The suffix only tells families of one name apart. Since the raw value selects the decoder,
  // renumbering a family would have its codes read by another decoder.
  DAIKIN_1 = 16,
  DAIKIN_2 = 53,
  DAIKIN_3 = 61,
  DAIKIN_4 = 65,
  DAIKIN_5 = 67,
  DAIKIN_6 = 68,
  DAIKIN_7 = 70,
  DAIKIN_8 = 78,
  DAIKIN_9 = 114,
  DAIKIN_10 = 122,
  PANASONIC_1 = 5,
  PANASONIC_2 = 49,
  PANASONIC_3 = 96,
  MITSUBISHI_1 = 12,
  MITSUBISHI_2 = 20,
  MITSUBISHI_3 = 39,
  MITSUBISHI_4 = 59,
  MITSUBISHI_5 = 60,
  MITSUBISHI_6 = 71,
  MITSUBISHI_7 = 72,
  SAMSUNG_1 = 46,
  SAMSUNG_2 = 56,
  LG_1 = 10,
  LG_2 = 51,
  SONY_1 = 4,
  SONY_2 = 74,
  TOSHIBA_1 = 32,
  MIDEA_1 = 34,
  MIDEA_2 = 87,
  GREE_1 = 24,
  SHARP_1 = 62,
  HITACHI_1 = 40,
  HITACHI_2 = 41,
  HITACHI_3 = 42,
  HITACHI_4 = 73,
  HITACHI_5 = 77,
  HITACHI_6 = 85,
  HITACHI_7 = 111,
  HITACHI_8 = 113,
  HAIER_1 = 38,
  HAIER_2 = 44,
  HAIER_3 = 101,
  HAIER_4 = 115,
  // Suffixes do not follow the numbers: CASPER_2 is 110 and CASPER_3 is 48, just as SANYO_1 is 89
  // and SANYO_4 is 11. Never compute a raw value from a suffix.
  CASPER_1 = 15,
  CASPER_2 = 110,
  CASPER_3 = 48,
  CORONA_1 = 86,
  SANYO_1 = 89,
  SANYO_2 = 105,
  SANYO_3 = 121,
  SANYO_4 = 11,
  SANYO_5 = 22,
  CARRIER_1 = 37,
  CARRIER_2 = 83,
  CARRIER_3 = 84,
  CARRIER_4 = 116,
  FUJITSU_1 = 33,
  VESTEL_1 = 54,
  SYMPHONY = 76,
  // This NEC is a protocol family with number 3, while KVXManufacturer::NEC is a brand with number
  // 1023. The scoped enums keep the two from being mixed without a cast.
  NEC = 3,
  // 65535 is the largest unsigned 16-bit value and lies one above
  // KVXIrLearningCmdType::TO_BE_DETERMINE (65534), a different marker in a different enum.
  UNKNOWN = 65535,
  // 65536 does not fit in 16 bits: cut to an unsigned 16-bit field it becomes 0, which is no
  // family at all. Keep the full width when storing it.
  OTHER = 65536,
};

template <>
struct dizodi::EnumTraits<KVXIrProtocolType> {
  using Raw = std::int64_t;
  using E = KVXIrProtocolType;
  using C = EnumCase<E, Raw>;
  // As in the enum, families are grouped by name and not sorted by number, so a lookup by raw
  // value has to consider each entry.
  static constexpr std::array cases{
      C{E::DAIKIN_1, 16, "DAIKIN_1"},
      C{E::DAIKIN_2, 53, "DAIKIN_2"},
      C{E::DAIKIN_3, 61, "DAIKIN_3"},
      C{E::DAIKIN_4, 65, "DAIKIN_4"},
      C{E::DAIKIN_5, 67, "DAIKIN_5"},
      C{E::DAIKIN_6, 68, "DAIKIN_6"},
      C{E::DAIKIN_7, 70, "DAIKIN_7"},
      C{E::DAIKIN_8, 78, "DAIKIN_8"},
      C{E::DAIKIN_9, 114, "DAIKIN_9"},
      C{E::DAIKIN_10, 122, "DAIKIN_10"},
      C{E::PANASONIC_1, 5, "PANASONIC_1"},
      C{E::PANASONIC_2, 49, "PANASONIC_2"},
      C{E::PANASONIC_3, 96, "PANASONIC_3"},
      C{E::MITSUBISHI_1, 12, "MITSUBISHI_1"},
      C{E::MITSUBISHI_2, 20, "MITSUBISHI_2"},
      C{E::MITSUBISHI_3, 39, "MITSUBISHI_3"},
      C{E::MITSUBISHI_4, 59, "MITSUBISHI_4"},
      C{E::MITSUBISHI_5, 60, "MITSUBISHI_5"},
      C{E::MITSUBISHI_6, 71, "MITSUBISHI_6"},
      C{E::MITSUBISHI_7, 72, "MITSUBISHI_7"},
      C{E::SAMSUNG_1, 46, "SAMSUNG_1"},
      C{E::SAMSUNG_2, 56, "SAMSUNG_2"},
      C{E::LG_1, 10, "LG_1"},
      C{E::LG_2, 51, "LG_2"},
      C{E::SONY_1, 4, "SONY_1"},
      C{E::SONY_2, 74, "SONY_2"},
      C{E::TOSHIBA_1, 32, "TOSHIBA_1"},
      C{E::MIDEA_1, 34, "MIDEA_1"},
      C{E::MIDEA_2, 87, "MIDEA_2"},
      C{E::GREE_1, 24, "GREE_1"},
      C{E::SHARP_1, 62, "SHARP_1"},
      C{E::HITACHI_1, 40, "HITACHI_1"},
      C{E::HITACHI_2, 41, "HITACHI_2"},
      C{E::HITACHI_3, 42, "HITACHI_3"},
      C{E::HITACHI_4, 73, "HITACHI_4"},
      C{E::HITACHI_5, 77, "HITACHI_5"},
      C{E::HITACHI_6, 85, "HITACHI_6"},
      C{E::HITACHI_7, 111, "HITACHI_7"},
      C{E::HITACHI_8, 113, "HITACHI_8"},
      C{E::HAIER_1, 38, "HAIER_1"},
      C{E::HAIER_2, 44, "HAIER_2"},
      C{E::HAIER_3, 101, "HAIER_3"},
      C{E::HAIER_4, 115, "HAIER_4"},
      C{E::CASPER_1, 15, "CASPER_1"},
      C{E::CASPER_2, 110, "CASPER_2"},
      C{E::CASPER_3, 48, "CASPER_3"},
      C{E::CORONA_1, 86, "CORONA_1"},
      C{E::SANYO_1, 89, "SANYO_1"},
      C{E::SANYO_2, 105, "SANYO_2"},
      C{E::SANYO_3, 121, "SANYO_3"},
      C{E::SANYO_4, 11, "SANYO_4"},
      C{E::SANYO_5, 22, "SANYO_5"},
      C{E::CARRIER_1, 37, "CARRIER_1"},
      C{E::CARRIER_2, 83, "CARRIER_2"},
      C{E::CARRIER_3, 84, "CARRIER_3"},
      C{E::CARRIER_4, 116, "CARRIER_4"},
      C{E::FUJITSU_1, 33, "FUJITSU_1"},
      C{E::VESTEL_1, 54, "VESTEL_1"},
      C{E::SYMPHONY, 76, "SYMPHONY"},
      C{E::NEC, 3, "NEC"},
      C{E::UNKNOWN, 65535, "UNKNOWN"},
      C{E::OTHER, 65536, "OTHER"},
  };
};

// Fan swing settings of an air conditioner, numbered 0 to 3 without a gap. A value-initialised
// setting is FAN_SWING_AUTO, so "not set" needs an optional around it.
enum class KVXIrAcSwingType : std::int64_t {
  FAN_SWING_AUTO = 0,
  FAN_SWING_LOW = 1,
  FAN_SWING_NORMAL = 2,
  FAN_SWING_HIGH = 3,
};

template <>
struct dizodi::EnumTraits<KVXIrAcSwingType> {
  using Raw = std::int64_t;
  using E = KVXIrAcSwingType;
  using C = EnumCase<E, Raw>;
  // These names are text of their own, not derived from the enumerators: renaming an enumerator
  // leaves the string as it was until it is edited here too.
  static constexpr std::array cases{
      C{E::FAN_SWING_AUTO, 0, "FAN_SWING_AUTO"},
      C{E::FAN_SWING_LOW, 1, "FAN_SWING_LOW"},
      C{E::FAN_SWING_NORMAL, 2, "FAN_SWING_NORMAL"},
      C{E::FAN_SWING_HIGH, 3, "FAN_SWING_HIGH"},
  };
};

// The brands offered for TV remotes, in the order the app shows them.
std::vector<KVXManufacturer> getListIrTvManufacturers();
// The brands offered for air-conditioner remotes.
std::vector<KVXManufacturer> getListIrAirConditionerManufacturers();
// The brand of an air-conditioner protocol family; absent for SYMPHONY, NEC and UNKNOWN.
std::optional<KVXManufacturer> getManufacturerBy(KVXIrProtocolType irProtocol);
// The commands a learned fan remote offers.
std::vector<KVXIrLearningCmdType> getListFanRemoteCmd();
// The protocol families offered for a brand; only the AC category has any.
std::vector<KVXIrProtocolType> getListProtocolOf(KVXManufacturer manufacturer, KVXProductCategoryType category);
