/*
 * Checks the IR code tables through the enum helpers allCases, fromRawValue, rawValue and
 * caseName. The first test pins the decoder numbers as one unbroken range. The second relies on
 * those numbers: it takes the raw value of a protocol family, looks it up among the decoders and
 * compares the name it finds. Renumbering an entry in either enum can therefore break the pairing
 * even though everything still compiles.
 */
#include "dizodi/records/ir/ir_code_tables.h"

#include <gtest/gtest.h>
#include <string_view>

namespace {

using P = KVXIrProtocolType;

// From -1 to 124 there are 126 values, and the lookups just outside, at -2 and 125, must come back
// empty.
TEST(IrCodeTables, DecoderNumbersRunFromMinusOneTo124) {
  EXPECT_EQ(dizodi::allCases<KVXIrProtocolDecode>().size(), 126u);
  EXPECT_EQ(dizodi::fromRawValue<KVXIrProtocolDecode>(-1), KVXIrProtocolDecode::UNKNOWN);
  EXPECT_EQ(dizodi::fromRawValue<KVXIrProtocolDecode>(0), KVXIrProtocolDecode::UNUSED);
  EXPECT_EQ(dizodi::fromRawValue<KVXIrProtocolDecode>(124), KVXIrProtocolDecode::WOWWEE);
  EXPECT_FALSE(dizodi::fromRawValue<KVXIrProtocolDecode>(125));
  EXPECT_FALSE(dizodi::fromRawValue<KVXIrProtocolDecode>(-2));
  std::int64_t expected = -1;
  // The size and both ends could be right with a swapped pair in between, so this walk also
  // requires each raw value to be one more than the last.
  for (const auto& c : dizodi::allCases<KVXIrProtocolDecode>()) EXPECT_EQ(c.raw, expected++) << c.name;
}

TEST(IrCodeTables, EveryFamilyNamesItsDecoder) {
  struct Row {
    P family;
    std::string_view decoder;
  };
  const Row rows[] = {
      {P::DAIKIN_1, "DAIKIN"},
      {P::DAIKIN_2, "DAIKIN2"},
      {P::DAIKIN_3, "DAIKIN216"},
      {P::DAIKIN_4, "DAIKIN160"},
      {P::DAIKIN_5, "DAIKIN176"},
      {P::DAIKIN_6, "DAIKIN128"},
      {P::DAIKIN_7, "DAIKIN152"},
      {P::DAIKIN_8, "DAIKIN64"},
      {P::DAIKIN_9, "DAIKIN200"},
      {P::DAIKIN_10, "DAIKIN312"},
      {P::PANASONIC_1, "PANASONIC"},
      {P::PANASONIC_2, "PANASONIC_AC"},
      {P::PANASONIC_3, "PANASONIC_AC32"},
      {P::MITSUBISHI_1, "MITSUBISHI"},
      {P::MITSUBISHI_2, "MITSUBISHI_AC"},
      {P::MITSUBISHI_3, "MITSUBISHI2"},
      {P::MITSUBISHI_4, "MITSUBISHI_HEAVY_88"},
      {P::MITSUBISHI_5, "MITSUBISHI_HEAVY_152"},
      {P::MITSUBISHI_6, "MITSUBISHI136"},
      {P::MITSUBISHI_7, "MITSUBISHI112"},
      {P::SAMSUNG_1, "SAMSUNG_AC"},
      {P::SAMSUNG_2, "SAMSUNG36"},
      {P::LG_1, "LG"},
      {P::LG_2, "LG2"},
      {P::SONY_1, "SONY"},
      {P::SONY_2, "SONY_38K"},
      {P::TOSHIBA_1, "TOSHIBA_AC"},
      {P::MIDEA_1, "MIDEA"},
      {P::MIDEA_2, "MIDEA24"},
      {P::GREE_1, "GREE"},
      {P::SHARP_1, "SHARP_AC"},
      {P::HITACHI_1, "HITACHI_AC"},
      {P::HITACHI_2, "HITACHI_AC1"},
      {P::HITACHI_3, "HITACHI_AC2"},
      {P::HITACHI_4, "HITACHI_AC424"},
      {P::HITACHI_5, "HITACHI_AC3"},
      {P::HITACHI_6, "HITACHI_AC344"},
      {P::HITACHI_7, "HITACHI_AC264"},
      {P::HITACHI_8, "HITACHI_AC296"},
      {P::HAIER_1, "HAIER_AC"},
      {P::HAIER_2, "HAIER_AC_YRW02"},
      {P::HAIER_3, "HAIER_AC176"},
      {P::HAIER_4, "HAIER_AC160"},
      {P::CASPER_1, "COOLIX"},
      {P::CASPER_2, "COOLIX48"},
      {P::CASPER_3, "ELECTRA_AC"},
      {P::CORONA_1, "CORONA_AC"},
      {P::SANYO_1, "SANYO_AC"},
      {P::SANYO_2, "SANYO_AC88"},
      {P::SANYO_3, "SANYO_AC152"},
      {P::SANYO_4, "SANYO"},
      {P::SANYO_5, "SANYO_LC7461"},
      {P::CARRIER_1, "CARRIER_AC"},
      {P::CARRIER_2, "CARRIER_AC40"},
      {P::CARRIER_3, "CARRIER_AC64"},
      {P::CARRIER_4, "CARRIER_AC128"},
      {P::FUJITSU_1, "FUJITSU_AC"},
      {P::VESTEL_1, "VESTEL_AC"},
      {P::SYMPHONY, "SYMPHONY"},
      {P::NEC, "NEC"},
  };
  // A family added to the enum without a row here fails this count, which stands at 60 rows plus
  // 2.
  EXPECT_EQ(std::size(rows) + 2, dizodi::allCases<P>().size()) << "every family but UNKNOWN and OTHER";
  for (const auto& r : rows) {
    // The family's own number serves as the decoder number, so there is no separate mapping to
    // update when one of the enums changes.
    auto decoder = dizodi::fromRawValue<KVXIrProtocolDecode>(dizodi::rawValue(r.family));
    // This has to be an ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(decoder) << dizodi::caseName(r.family);
    EXPECT_EQ(dizodi::caseName(*decoder), r.decoder) << dizodi::caseName(r.family);
  }
  // Both numbers lie outside the decoder range, so the lookup gives nothing instead of a decoder.
  EXPECT_FALSE(dizodi::fromRawValue<KVXIrProtocolDecode>(dizodi::rawValue(P::UNKNOWN)));
  EXPECT_FALSE(dizodi::fromRawValue<KVXIrProtocolDecode>(dizodi::rawValue(P::OTHER)));
}

}  // namespace
