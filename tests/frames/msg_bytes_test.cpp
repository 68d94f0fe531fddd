/*
 * Tests how KVXMsgBytes builds frames: the header, blocks with their length fields, the port
 * written in afterwards, and transaction ids. SampleCommand stands for a real command and appends
 * header, element block and value block to payloadData in that order. Pinned ids make whole frames
 * comparable byte by byte; a pin must exist before the command is constructed, because the command
 * takes its transaction id then.
 */
#include "dizodi/frames/msg_bytes.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "dizodi/frames/command_values.h"

#include "support/frame_ids.h"
#include "support/test_bytes.h"

namespace {

using dizodi::test::bytes;
using dizodi::test::hex;
using dizodi::test::PinnedFrameIds;

// A setting-style command: header, the element block, then a value's block.
class SampleCommand : public KVXMsgBytes {
 public:
  // Gives up at the first part that cannot be written, so a refused header leaves payloadData
  // empty instead of holding blocks without a header.
  bool build(std::uint16_t eid, std::uint16_t element, const KVXCmdValue& value) {
    if (!writeHeader(KVXIotMessageCmdType::SET_UNACK, KVXIotMessageSectionCmd::Setting, 0x40)) return false;
    // High byte first: eid 42 and element 1 become 00 2A 00 01.
    const std::uint8_t ids[] = {static_cast<std::uint8_t>(eid >> 8), static_cast<std::uint8_t>(eid),
                                static_cast<std::uint8_t>(element >> 8), static_cast<std::uint8_t>(element)};
    if (!writeBlock(KVXBlockDataType::BLOCK_EID_ELM, ids)) return false;
    // blockData is a complete block with type and length, so it is added as it is.
    writeRaw(value.blockData);
    return true;
  }
};

TEST(MsgBytesTest, WholeFrameWithPinnedIds) {
  PinnedFrameIds pin(0x1234, "6553f100");
  SampleCommand cmd;
  EXPECT_EQ(cmd.tId, (dizodi::detail::TransactionId{0x12, 0x34}));
  ASSERT_TRUE(cmd.build(42, 1, *KVXValueOnOff::make(1)));
  // Read in order: 09 0F 40 command, section and extra; 00 00 data; 00 00 port; 12 34 transaction
  // id; 0F sender kind; 04 and four bytes of sender id; then the blocks 41 and 80.
  EXPECT_EQ(hex(cmd.payloadData),
            hex(bytes("09 0F 40 00 00 00 00 12 34 0F 04 65 53 F1 00 41 04 00 2A 00 01 80 04 00 01 00 01")));
}

TEST(MsgBytesTest, HeaderLayout) {
  PinnedFrameIds pin(0xFFFE, "0A1b2C3d");
  // The transaction id comes from the argument, AB CD, and not from the pin, which supplies only
  // the sender id here. Hex digits of either case are accepted.
  const auto header = KVXMsgBytes::buildHeader(KVXIotMessageCmdType::GET, KVXIotMessageSectionCmd::State, 0x04,
                                               {0x01, 0x00}, {0xAB, 0xCD}, KVXIotMessageSenderFrom::IOS);
  ASSERT_TRUE(header);
  EXPECT_EQ(hex(*header), "0C 01 04 01 00 00 00 AB CD 0F 04 0A 1B 2C 3D");
  // The first block starts at offset 15.
  EXPECT_EQ(header->size(), 15U);
}

// Missing, not hex, an odd number of digits, and empty: each gives a valid header of 11 bytes that
// ends in the sender length 00.
TEST(MsgBytesTest, SenderIdThatIsAbsentOrNotHexIsEmpty) {
  for (const std::optional<std::string>& id : {std::optional<std::string>{}, std::optional<std::string>{"zz"},
                                               std::optional<std::string>{"abc"}, std::optional<std::string>{""}}) {
    PinnedFrameIds pin(1, id);
    const auto header = KVXMsgBytes::buildHeader(KVXIotMessageCmdType::SET_ACK, KVXIotMessageSectionCmd::Device, 5,
                                                 {0, 0}, {0, 1}, KVXIotMessageSenderFrom::IOS);
    ASSERT_TRUE(header);
    EXPECT_EQ(hex(*header), "0A 04 05 00 00 00 00 00 01 0F 00");
  }
}

// Two hex digits make one byte: 510 digits are 255 bytes, the most that the one length byte at
// offset 10 can state, and 512 digits are 256. The inner scope ends the first pin before the
// second begins.
TEST(MsgBytesTest, SenderIdOverTwoHundredFiftyFiveBytesIsRefused) {
  {
    PinnedFrameIds pin(1, std::string(510, 'a'));
    const auto header = KVXMsgBytes::buildHeader(KVXIotMessageCmdType::GET, KVXIotMessageSectionCmd::State, 4, {0, 0},
                                                 {0, 1}, KVXIotMessageSenderFrom::IOS);
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)[10], 0xFF);
    EXPECT_EQ(header->size(), 11U + 255U);
  }
  PinnedFrameIds pin(1, std::string(512, 'a'));
  EXPECT_FALSE(KVXMsgBytes::buildHeader(KVXIotMessageCmdType::GET, KVXIotMessageSectionCmd::State, 4, {0, 0}, {0, 1},
                                        KVXIotMessageSenderFrom::IOS));
  SampleCommand cmd;
  EXPECT_FALSE(cmd.build(1, 1, *KVXValueOnOff::make(1)));
  EXPECT_TRUE(cmd.payloadData.empty());
}

TEST(MsgBytesTest, LocalNetworkPort) {
  PinnedFrameIds pin;
  SampleCommand cmd;
  ASSERT_TRUE(cmd.build(42, 1, *KVXValueOnOff::make(1)));
  auto local = cmd.payloadData;
  // The port goes into bytes 5 and 6, high byte first: 9490 is 0x2512. It works on a copy, so the
  // command's own payload keeps its port of zero.
  ASSERT_TRUE(KVXMsgBytes::setFramePort(9490, local));
  ASSERT_EQ(local.size(), cmd.payloadData.size());
  for (std::size_t i = 0; i < local.size(); ++i) {
    if (i == 5 || i == 6) continue;
    EXPECT_EQ(local[i], cmd.payloadData[i]) << i;
  }
  EXPECT_EQ(local[5], 0x25);
  EXPECT_EQ(local[6], 0x12);
  // Six bytes end at offset 5, so the port's second byte has no place. The call fails without
  // writing the first one either.
  std::vector<std::uint8_t> tooShort(6, 0);
  EXPECT_FALSE(KVXMsgBytes::setFramePort(9490, tooShort));
  EXPECT_EQ(tooShort, std::vector<std::uint8_t>(6, 0));
}

TEST(MsgBytesTest, BlockLengthsAtTheirLimits) {
  struct Case {
    KVXBlockDataType type;
    std::size_t size;
    std::string head;  // type and length field; empty when refused
  };
  using T = KVXBlockDataType;
  // A one-byte length goes up to 127 and a two-byte length up to 32767; one more is refused. 300
  // is 01 2C. The limit depends on the type and not on the size alone: 128 bytes are too many for
  // BLOCK_LOG_DATA, while 256 fit BLOCK_LOG_DATA_DEPRECATED.
  const Case cases[] = {
      {T::BLOCK_ATTR_VALUE, 0, "80 00"},
      {T::BLOCK_ATTR_VALUE, 127, "80 7F"},
      {T::BLOCK_ATTR_VALUE, 128, ""},
      {T::BLOCK_ID_STRING, 255, ""},
      {T::BLOCK_IR_ZIP_DATA, 300, "C1 01 2C"},
      {T::BLOCK_IR_CMD_HEADER, 0, "C0 00 00"},
      {T::BLOCK_LARGE_STRING, 32767, "E1 7F FF"},
      {T::BLOCK_LARGE_DATA_RAW, 32768, ""},
      {T::BLOCK_LOG_DATA_DEPRECATED, 256, "8C 01 00"},
      {T::BLOCK_LOG_DATA, 128, ""},  // 0xCA has a one-byte length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(dizodi::caseName(c.type)) + " " + std::to_string(c.size));
    const std::vector<std::uint8_t> data(c.size, 0x5A);
    const auto block = KVXMsgBytes::makeBlock(c.type, data);
    // Starts with one byte, so the checks can show that a refused block leaves the buffer
    // unchanged and an accepted one is added behind what was there.
    std::vector<std::uint8_t> appended{0x01};
    const bool ok = KVXMsgBytes::appendBlock(appended, c.type, data);
    if (c.head.empty()) {
      EXPECT_FALSE(block);
      EXPECT_FALSE(ok);
      EXPECT_EQ(appended, std::vector<std::uint8_t>{0x01});
      continue;
    }
    ASSERT_TRUE(block);
    ASSERT_TRUE(ok);
    const auto head = bytes(c.head);
    ASSERT_EQ(block->size(), head.size() + c.size);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), block->begin()));
    EXPECT_EQ(appended.size(), 1 + block->size());
  }
}

TEST(MsgBytesTest, OnlyFiveTypesAreWrittenWithTwoByteLengths) {
  // Type bytes with a two-byte length. This is the writing side; KVXIotMessage reads IR blocks
  // such as 0xC1 with one length byte, so the two sides differ there.
  const std::set<int> twoByte{0x8C, 0xC0, 0xC1, 0xE0, 0xE1};
  const std::uint8_t one[] = {0x42};
  for (const auto& c : dizodi::allCases<KVXBlockDataType>()) {
    const auto block = KVXMsgBytes::makeBlock(c.value, one);
    ASSERT_TRUE(block);
    // One data byte plus type and length: 1 + 1 + 1 = 3, or 1 + 2 + 1 = 4.
    EXPECT_EQ(block->size(), twoByte.count(c.raw) ? 4U : 3U) << c.name;
    EXPECT_EQ(block->front(), c.raw);
    EXPECT_EQ(block->back(), 0x42);
  }
}

// The short form has three header bytes and then the data: no cmdData, port, transaction id or
// sender.
TEST(MsgBytesTest, ShortHeader) {
  const auto data = bytes("01 02 03");
  EXPECT_EQ(
      hex(KVXMsgBytes::buildShortHeader(KVXIotMessageCmdType::SET_ACK, KVXIotMessageSectionCmd::Sarn, 0xFF, data)),
      "0A C6 FF 01 02 03");
}

TEST(MsgBytesTest, RandomTransactionIdsStayBelowFFFF) {
  // Clears any source set before, so the ids below are drawn at random.
  dizodi::setTransactionIdSource({});
  bool sawZero = false;
  bool sawTop = false;
  // There are 65535 possible ids, so with even drawing each turns up about 15 times in a million
  // draws. That makes it very unlikely that 0 or 0xFFFE is missed.
  for (int i = 0; i < 1'000'000; ++i) {
    const std::uint16_t id = dizodi::nextTransactionId();
    ASSERT_NE(id, 0xFFFF);
    sawZero |= id == 0;
    sawTop |= id == 0xFFFE;
  }
  EXPECT_TRUE(sawZero);
  EXPECT_TRUE(sawTop);
  // Two objects draw their own ids.
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    const KVXMsgBytes m;
    ids.insert(static_cast<std::uint16_t>(m.tId[0] << 8 | m.tId[1]));
  }
  // Random ids may repeat, so the test asks for more than one distinct id among the 16 and not for
  // 16.
  EXPECT_GT(ids.size(), 1U);
}

}  // namespace
