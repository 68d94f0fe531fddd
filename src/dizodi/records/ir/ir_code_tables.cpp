/*
 * Holds fixed tables for infrared remotes: the makers listed for televisions and air conditioners,
 * the commands of a fan remote, and the links between protocols and makers. The links are written
 * out twice, once from protocol to maker and once from maker to protocols, so a new protocol
 * usually needs an entry in both. The two directions are not exact inverses, as noted at the
 * entries where they differ. Each list is built anew for every call, so a caller may change its
 * copy.
 */
#include "dizodi/records/ir/ir_code_tables.h"

using M = KVXManufacturer;
using P = KVXIrProtocolType;

std::vector<KVXManufacturer> getListIrTvManufacturers() {
  return {M::SAMSUNG, M::SONY, M::LG, M::PANASONIC, M::TCL, M::TOSHIBA};
}

// SANYO is not listed here, although both protocol tables below know it, and SONY appears only in
// the television list while having protocols under the air-conditioner category. Do not derive
// this list from the protocol tables or the other way round.
std::vector<KVXManufacturer> getListIrAirConditionerManufacturers() {
  return {M::DAIKIN,  M::CASPER,  M::PANASONIC, M::MITSUBISHI_ELECTRIC,
          M::TOSHIBA, M::SAMSUNG, M::MIDEA,     M::GREE,
          M::LG,      M::SHARP,   M::HITACHI,   M::HAIER,
          M::CARRIER, M::CORONA,  M::FUJITSU,   M::VESTEL};
}

std::optional<KVXManufacturer> getManufacturerBy(KVXIrProtocolType irProtocol) {
  // There is no default label, so a compiler that checks enum switches can point out a protocol
  // added without a case. The return after the switch covers values that match no enumerator.
  switch (irProtocol) {
    case P::DAIKIN_1:
    case P::DAIKIN_2:
    case P::DAIKIN_3:
    case P::DAIKIN_4:
    case P::DAIKIN_5:
    case P::DAIKIN_6:
    case P::DAIKIN_7:
    case P::DAIKIN_8:
    case P::DAIKIN_9:
    case P::DAIKIN_10:
      return M::DAIKIN;
    case P::PANASONIC_1:
    case P::PANASONIC_2:
    case P::PANASONIC_3:
      return M::PANASONIC;
    case P::MITSUBISHI_1:
    case P::MITSUBISHI_2:
    case P::MITSUBISHI_3:
    case P::MITSUBISHI_4:
    case P::MITSUBISHI_5:
    case P::MITSUBISHI_6:
    case P::MITSUBISHI_7:
      // The protocol names say only MITSUBISHI, but the maker they belong to is
      // MITSUBISHI_ELECTRIC, and getListProtocolOf has to use that same value.
      return M::MITSUBISHI_ELECTRIC;
    case P::SAMSUNG_1:
    case P::SAMSUNG_2:
      return M::SAMSUNG;
    case P::LG_1:
    case P::LG_2:
      return M::LG;
    case P::SONY_1:
    case P::SONY_2:
      return M::SONY;
    case P::TOSHIBA_1:
      return M::TOSHIBA;
    case P::MIDEA_1:
    case P::MIDEA_2:
      return M::MIDEA;
    case P::GREE_1:
      return M::GREE;
    case P::SHARP_1:
      return M::SHARP;
    case P::HITACHI_1:
    case P::HITACHI_2:
    case P::HITACHI_3:
    case P::HITACHI_4:
    case P::HITACHI_5:
    case P::HITACHI_6:
    case P::HITACHI_7:
    case P::HITACHI_8:
      return M::HITACHI;
    case P::HAIER_1:
    case P::HAIER_2:
    case P::HAIER_3:
    case P::HAIER_4:
      return M::HAIER;
    case P::CASPER_1:
    case P::CASPER_2:
    case P::CASPER_3:
      return M::CASPER;
    case P::CORONA_1:
      return M::CORONA;
    case P::SANYO_1:
    case P::SANYO_2:
    case P::SANYO_3:
    case P::SANYO_4:
    case P::SANYO_5:
      return M::SANYO;
    case P::CARRIER_1:
    case P::CARRIER_2:
    case P::CARRIER_3:
    case P::CARRIER_4:
      return M::CARRIER;
    case P::FUJITSU_1:
      return M::FUJITSU;
    case P::VESTEL_1:
      return M::VESTEL;
    // Gives a real value, unlike the group below, yet getListProtocolOf has no case for M::OTHER
    // and returns an empty list for it.
    case P::OTHER:
      return M::OTHER;
    // These protocols are tied to no maker, so callers must handle an empty result even for a
    // known enumerator.
    case P::SYMPHONY:
    case P::NEC:
    case P::UNKNOWN:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<KVXIrLearningCmdType> getListFanRemoteCmd() {
  using L = KVXIrLearningCmdType;
  return {L::POWER_SWITCH, L::POWER_ON, L::POWER_OFF, L::MODE,  L::FAN_SPEED, L::SWING, L::SLEEP,
          L::TIMING,       L::NUM_0,    L::NUM_1,     L::NUM_2, L::NUM_3,     L::NUM_4, L::NUM_5};
}

std::vector<KVXIrProtocolType> getListProtocolOf(KVXManufacturer manufacturer, KVXProductCategoryType category) {
  // Only air conditioners have protocol lists: SAMSUNG in another category gives an empty list,
  // even though it is also a television maker.
  if (category != dizodi::detail::kAirConditionerCategory) return {};
  switch (manufacturer) {
    case M::SAMSUNG:
      return {P::SAMSUNG_1, P::SAMSUNG_2};
    case M::SONY:
      return {P::SONY_1, P::SONY_2};
    case M::LG:
      return {P::LG_1, P::LG_2};
    case M::SHARP:
      return {P::SHARP_1};
    case M::CASPER:
      // CASPER_2 is not offered here, while getManufacturerBy still resolves it to CASPER.
      return {P::CASPER_1, P::CASPER_3};
    case M::TOSHIBA:
      return {P::TOSHIBA_1};
    case M::PANASONIC:
      return {P::PANASONIC_1, P::PANASONIC_2, P::PANASONIC_3};
    case M::HITACHI:
      return {P::HITACHI_1, P::HITACHI_2, P::HITACHI_3, P::HITACHI_4,
              P::HITACHI_5, P::HITACHI_6, P::HITACHI_7, P::HITACHI_8};
    case M::DAIKIN:
      return {P::DAIKIN_1, P::DAIKIN_2, P::DAIKIN_3, P::DAIKIN_4, P::DAIKIN_5,
              P::DAIKIN_6, P::DAIKIN_7, P::DAIKIN_8, P::DAIKIN_9, P::DAIKIN_10};
    case M::MIDEA:
      return {P::MIDEA_1, P::MIDEA_2};
    case M::GREE:
      return {P::GREE_1};
    case M::FUJITSU:
      return {P::FUJITSU_1};
    case M::MITSUBISHI_ELECTRIC:
      return {P::MITSUBISHI_1, P::MITSUBISHI_2, P::MITSUBISHI_3, P::MITSUBISHI_4,
              P::MITSUBISHI_5, P::MITSUBISHI_6, P::MITSUBISHI_7};
    case M::SANYO:
      return {P::SANYO_1, P::SANYO_2, P::SANYO_3, P::SANYO_4, P::SANYO_5};
    case M::HAIER:
      return {P::HAIER_1, P::HAIER_2, P::HAIER_3, P::HAIER_4};
    case M::CORONA:
      return {P::CORONA_1};
    case M::CARRIER:
      return {P::CARRIER_1, P::CARRIER_2, P::CARRIER_3, P::CARRIER_4};
    case M::VESTEL:
      return {P::VESTEL_1};
    default:
      return {};
  }
}
