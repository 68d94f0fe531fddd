/*
 * Parses infrared replies from hand-built frames and checks the protocol, brand, feature list and
 * learned code read from them. The tests are tables: each row gives the cmdData or the blocks and
 * the fields expected. Numbers that match no enum case are handled differently by field, and the
 * rows fix this: a protocol falls back to OTHER, a brand stays empty and a feature is skipped.
 */
#include "dizodi/messages/ir_remote_messages.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/test_frames.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::bytes;
using dizodi::test::Frame;

TEST(IrRemoteMessageTest, ProtocolAndBrand) {
  struct Case {
    const char* name;
    Frame frame;
    std::optional<KVXIrProtocolType> protocol;
    std::optional<std::int64_t> raw;
    std::optional<KVXManufacturer> brand;
  };
  // The brand is made from its number, so the row below needs no enum name. If 1 had no case, the
  // test would stop here, as comparing two empty brands would prove nothing.
  const auto brandOne = dizodi::fromRawValue<KVXManufacturer>(std::int64_t{1});
  ASSERT_TRUE(brandOne);
  // cmdData is a big-endian number: 00 10 is 16 and 12 34 is 4660. The raw value is kept even
  // where the protocol becomes OTHER, so the number is not lost. The brand takes bytes 8 and 9
  // counted from 0, so the block needs at least ten bytes.
  const Case cases[] = {
      {"a known protocol", Frame{.head = "0D C5 00", .cmdData = "00 10"}, KVXIrProtocolType::DAIKIN_1, 16,
       std::nullopt},
      {"an unknown number is OTHER", Frame{.head = "0D C5 00", .cmdData = "12 34"}, KVXIrProtocolType::OTHER, 4660,
       std::nullopt},
      {"FFFF is UNKNOWN", Frame{.head = "0D C5 00", .cmdData = "FF FF"}, KVXIrProtocolType::UNKNOWN, 65535,
       std::nullopt},
      {"brand from protocol-info bytes 8-9",
       Frame{.head = "0D C5 00", .cmdData = "00 10", .blocks = {block(0x72, "00 00 00 00 00 00 00 00 00 01")}},
       KVXIrProtocolType::DAIKIN_1, 16, brandOne},
      {"a protocol-info block of 9 bytes has no brand",
       Frame{.head = "0D C5 00", .cmdData = "00 10", .blocks = {block(0x72, "00 00 00 00 00 00 00 00 00")}},
       KVXIrProtocolType::DAIKIN_1, 16, std::nullopt},
      {"a brand number with no case",
       Frame{.head = "0D C5 00", .cmdData = "00 10", .blocks = {block(0x72, "00 00 00 00 00 00 00 00 7F FE")}},
       KVXIrProtocolType::DAIKIN_1, 16, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXIrRemoteMessage m(c.frame.bytes());
    EXPECT_EQ(m.irProtocol, c.protocol);
    EXPECT_EQ(m.rawProtocolValue, c.raw);
    EXPECT_EQ(m.manufacturer, c.brand);
    EXPECT_FALSE(m.kivoIrProtocol.has_value());
    EXPECT_FALSE(m.deviceType.has_value());
  }
  // One byte of cmdData is not enough for a number, and the protocol is then empty rather than
  // UNKNOWN.
  const KVXIrRemoteMessage cut(Bytes{0x0D, 0xC5, 0x00, 0x00});
  EXPECT_EQ(cut.irProtocol, std::nullopt);
  EXPECT_EQ(cut.rawProtocolValue, std::nullopt);
}

TEST(IrProtocolDetectedInfoMessageTest, KnownFeaturesInOrder) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    std::vector<KVXCommandType> features;
  };
  // Features are two-byte codes in the order of the block. The first row splits into 00 01, 12 34,
  // 01 01 and a lone 05: the first and third are known, the second has no case and the 05 has no
  // partner.
  const Case cases[] = {
      {"unknown codes and an odd last byte skipped",
       {block(0x83, "00 01 12 34 01 01 05")},
       {KVXCommandType::ONOFF, KVXCommandType::AC_CONTROL}},
      {"the first block counts", {block(0x83, "00 14"), block(0x83, "00 01")}, {KVXCommandType::TEMP_SET}},
      {"one byte", {block(0x83, "00")}, {}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXIrProtocolDetectedInfoMessage m(Frame{.head = "0D C5 00", .cmdData = "00 10", .blocks = c.blocks}.bytes());
    EXPECT_EQ(m.features, c.features);
    EXPECT_EQ(m.irProtocol, KVXIrProtocolType::DAIKIN_1);  // the IR reply is read too
  }
}

TEST(IrFanRemoteInfoMessageTest, TheFirstRawBlockDecides) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    std::optional<std::string> hex;
  };
  // Blocks 09 and E0 both count as raw code, while 05 is passed over. The choice falls on the
  // first raw block before its length is looked at, so an empty one hides a filled one behind it.
  const Case cases[] = {
      {"a learned code", {block(0x09, "01 AF")}, "01af"},
      {"a large raw block", {block(0x05, "00 01"), block(0xE0, "01 AF 02")}, "01af02"},
      {"an empty first raw block gives no code", {block(0x09, ""), block(0xE0, "01 AF")}, std::nullopt},
      {"none", {block(0x05, "00 01")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXIrFanRemoteInfoMessage m(Frame{.head = "0D C5 00", .blocks = c.blocks}.bytes());
    EXPECT_EQ(m.irCmdHex, c.hex);
    // The bytes and the hex text must describe the same code, and both are absent together.
    if (c.hex) {
      EXPECT_EQ(m.irCmdBytes, bytes(*c.hex));
    } else {
      EXPECT_EQ(m.irCmdBytes, std::nullopt);
    }
    EXPECT_EQ(m.remoteCmdType, std::nullopt);
  }
}

}  // namespace
