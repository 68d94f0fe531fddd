/*
 * Checks the command type enumeration against its case table: raw codes are unique and convert
 * back to their case, and a few codes have fixed numbers. The 16-bit wire lookup has to give the
 * same answer as the table lookup, and JSON carries a case as its bare number.
 */
#include "dizodi/frames/command_type.h"

#include <gtest/gtest.h>
#include <set>

#include "dizodi/core/json.h"

namespace {

TEST(CommandTypeTest, TableHasEveryCodeOnce) {
  const auto& cases = dizodi::allCases<KVXCommandType>();
  EXPECT_EQ(cases.size(), 102U);
  std::set<std::int64_t> codes;
  for (const auto& c : cases) {
    EXPECT_TRUE(codes.insert(c.raw).second) << c.name;
    EXPECT_EQ(dizodi::fromRawValue<KVXCommandType>(c.raw), c.value);
  }
  EXPECT_EQ(cases.front().value, KVXCommandType::NONE);
  EXPECT_EQ(cases.back().value, KVXCommandType::EVT_GENERIC_NUMBER);
}

TEST(CommandTypeTest, SpotCodes) {
  EXPECT_EQ(dizodi::rawValue(KVXCommandType::ONOFF), 1);
  EXPECT_EQ(dizodi::rawValue(KVXCommandType::BATTERY), 9);
  EXPECT_EQ(dizodi::rawValue(KVXCommandType::BRIGHTNESS_KELVIN), 30);
  EXPECT_EQ(dizodi::rawValue(KVXCommandType::CMD_ENABLE_LOG), 10000);
  EXPECT_EQ(dizodi::rawValue(KVXCommandType::SETTING_LOCK_BUTTON), 0xF200);
  EXPECT_EQ(dizodi::rawValue(KVXCommandType::EVT_GENERIC_NUMBER), 0xFF12);
  EXPECT_EQ(dizodi::fromRawValue<KVXCommandType>(700), std::nullopt);
  EXPECT_EQ(dizodi::fromRawValue<KVXCommandType>(-1), std::nullopt);
}

TEST(CommandTypeTest, WireLookupAgreesWithTheTableForEveryCode) {
  // The counter is wider than the code it tests: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    ASSERT_EQ(dizodi::detail::commandTypeOfCode(static_cast<std::uint16_t>(code)),
              dizodi::fromRawValue<KVXCommandType>(static_cast<std::int64_t>(code)))
        << code;
  }
}

TEST(CommandTypeTest, JsonIsTheNumber) {
  EXPECT_EQ(dizodi::json::tryDecodeText<KVXCommandType>("54"), KVXCommandType::EVENT_LUX);
  // 5 is a number without a case; the next line has a valid code, but as a JSON string.
  EXPECT_EQ(dizodi::json::tryDecodeText<KVXCommandType>("5"), std::nullopt);
  EXPECT_EQ(dizodi::json::tryDecodeText<KVXCommandType>("\"54\""), std::nullopt);
  EXPECT_EQ(dizodi::json::encode(KVXCommandType::CMD_IM_ONLINE).dump(), "397");
}

}  // namespace
