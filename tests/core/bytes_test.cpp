/*
 * Fixes the edge cases of the byte helpers: hex text, big-endian integers, bits and ids made from
 * a time.
 */
#include "dizodi/core/bytes.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(Bytes, HexStringToBytes) {
  struct Case {
    const char* text;
    std::optional<dizodi::Bytes> bytes;
  };
  // Empty text gives empty bytes, not a failure. The signed pairs matter because common number
  // parsers would accept "+1" and "-0".
  const Case cases[] = {
      {"0a1B", dizodi::Bytes{0x0A, 0x1B}},
      {"", dizodi::Bytes{}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0G", std::nullopt},
      {"0A 0B", std::nullopt},
      {"0A:0B:", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {"FFff00", dizodi::Bytes{0xFF, 0xFF, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(hexStringToBytes(c.text), c.bytes) << c.text;
  EXPECT_EQ(bytesToHexString(dizodi::Bytes{0x00, 0xAB, 0x10}), "00ab10");
}

TEST(Bytes, Integers) {
  // Only the first two bytes count here, whereas bytesToInt keeps the last eight. A single byte
  // becomes the low one.
  EXPECT_EQ(bytesToUInt16(dizodi::Bytes{0x12, 0x34, 0x56}), 0x1234);
  EXPECT_EQ(bytesToUInt16(dizodi::Bytes{0x7F}), 0x007F);
  EXPECT_EQ(bytesToUInt16(dizodi::Bytes{}), 0);
  EXPECT_EQ(bytesToInt(dizodi::Bytes{0x01, 0x00}), 256);
  EXPECT_EQ(bytesToInt(dizodi::Bytes{}), 0);
  EXPECT_EQ(bytesToInt(dizodi::Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0}), 0);  // only the last eight bytes count
  EXPECT_EQ(bytesToInt(dizodi::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1);
  EXPECT_EQ(bytesToInt(dizodi::Bytes(20, 0xFF)), -1);  // no overflow however long
}

TEST(Bytes, Bits) {
  EXPECT_EQ(byteToBits(0x80), (std::array<std::uint8_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(byteToBits(0x05), (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 1, 0, 1}));
  auto bits = byteToBits(0x80);
  EXPECT_EQ(bitsToBytes(bits), dizodi::Bytes{0x80});
  // Bits run from the highest down and a short group is filled with zeros on the right: 1, 0, 1
  // becomes 10100000, which is 0xA0.
  EXPECT_EQ(bitsToBytes(std::vector<std::uint8_t>{1, 0, 1}), dizodi::Bytes{0xA0});
  EXPECT_EQ(bitsToBytes(std::vector<std::uint8_t>{}), dizodi::Bytes{});
  EXPECT_EQ(bitsToBytes(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 1}), (dizodi::Bytes{0x01, 0x80}));
}

TEST(Bytes, TimestampId) {
  using std::chrono::seconds;
  auto at = [](long long s) { return dizodi::SystemTime(seconds(s)); };
  EXPECT_EQ(makeTimestampId(at(1)), "00000001");
  // The id is the seconds since 1970 as lower-case hex, padded to eight digits. The last case
  // below, 4294967295, is the largest value that fits them.
  EXPECT_EQ(makeTimestampId(at(1'700'000'000)), "6553f100");
  EXPECT_EQ(makeTimestampId(at(2'147'483'648LL)), "80000000");  // past 2038 it goes on
  EXPECT_EQ(makeTimestampId(at(4'294'967'295LL)), "ffffffff");
}

}  // namespace
