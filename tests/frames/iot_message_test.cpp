/*
 * Decodes frames into KVXIotMessage and checks the header fields, the splitting into blocks and
 * the test for frames this installation sent. The header is read front to back and reading stops
 * where a field cannot be had, so cut frames give a partly filled message instead of an error.
 * Block splitting is tested apart from the header through parseBlockDatas and its helpers
 * parseBlock and takeTwoBytes. Two tests pin the frame ids, because both building a frame and
 * recognising our own depend on them.
 */
#include "dizodi/frames/iot_message.h"

#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

#include "dizodi/frames/command_values.h"

#include "support/frame_ids.h"
#include "support/test_bytes.h"

namespace {

using dizodi::test::bytes;
using T = KVXBlockDataType;

// What the reader filled, in field order: the number of header fields present.
int fieldsPresent(const KVXIotMessage& m) {
  // The nine optional fields of a message. Except for an unknown sender kind, which reading passes
  // over, the count also tells where reading stopped.
  return int(m.cmdType.has_value()) + int(m.cmdSection.has_value()) + int(m.cmdSectionExtra.has_value()) +
         int(m.cmdData.has_value()) + int(m.TCP_UDP_Port.has_value()) + int(m.tId.has_value()) +
         int(m.senderFrom.has_value()) + int(m.senderId.has_value()) + int(m.blockDatas.has_value());
}

TEST(IotMessageTest, HeaderStopsAtTheFirstMissingOrUnknownField) {
  struct Case {
    std::string name;
    std::string frame;
    int present;
  };
  // Layout: command type, section, extra (one byte each), cmdData, port, tId (two each), sender
  // kind, sender length, sender id, blocks. "0A 04 05 00 00 00" has both cmdData bytes but one of
  // the port's, so four fields are present. The row starting with 08 has a complete rest, yet
  // yields nothing. A frame that ends after the sender id counts 9 because its block list is
  // present and empty.
  const Case cases[] = {
      {"empty", "", 0},
      {"unknown command type", "08 04 05 00 00 00 00 00 01 0F 00", 0},
      {"command type only", "0A", 1},
      {"unknown section", "0A 02 05 00 00", 1},
      {"no extra byte", "0A 04", 2},
      {"extra not in the section's table", "0C 01 02 00 00 00 00 00 01 0F 00", 2},
      {"three bytes", "0A 04 05", 3},
      {"cmdData cut", "0A 04 05 00", 3},
      {"port cut", "0A 04 05 00 00 00", 4},
      {"tId cut", "0A 04 05 00 00 00 00 00", 5},
      {"no sender kind", "0A 04 05 00 00 00 00 00 01", 6},
      {"no sender length", "0A 04 05 00 00 00 00 00 01 0F", 7},
      {"sender id cut", "0A 04 05 00 00 00 00 00 01 0F 04 65 53 F1", 7},
      {"ends after sender id", "0A 04 05 00 00 00 00 00 01 0F 04 65 53 F1 00", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXIotMessage m(bytes(c.frame));
    EXPECT_EQ(fieldsPresent(m), c.present);
  }
}

TEST(IotMessageTest, ShortFrameDecodesWhatItHas) {
  const KVXIotMessage m(bytes("0A 04 05"));
  EXPECT_EQ(m.cmdType, KVXIotMessageCmdType::SET_ACK);
  EXPECT_EQ(m.cmdSection, KVXIotMessageSectionCmd::Device);
  ASSERT_TRUE(m.cmdSectionExtra);
  // std::get throws if the variant holds another type, so this also proves that the extra byte was
  // read with the Device section's table.
  EXPECT_EQ(std::get<KVXIotMessageDeviceSectionCmdExtra>(*m.cmdSectionExtra),
            KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_JOINED);
  EXPECT_FALSE(m.cmdData);
}

// A section without a table of extra bytes gives a plain 0 whatever the byte was: here FF is lost.
// Reading goes on after it, down to the block 80 01 AA.
TEST(IotMessageTest, SectionsWithoutATableGiveZero) {
  const KVXIotMessage m(bytes("0D 0B FF 00 00 00 00 00 07 11 00 80 01 AA"));
  ASSERT_TRUE(m.cmdSectionExtra);
  EXPECT_EQ(std::get<std::uint8_t>(*m.cmdSectionExtra), 0);
  ASSERT_TRUE(m.blockDatas);
  EXPECT_EQ(m.blockDatas->size(), 1U);
  for (auto s : {KVXIotMessageSectionCmd::Group, KVXIotMessageSectionCmd::Smart, KVXIotMessageSectionCmd::Linux,
                 KVXIotMessageSectionCmd::Matter, KVXIotMessageSectionCmd::IR, KVXIotMessageSectionCmd::Media,
                 KVXIotMessageSectionCmd::Vendor, KVXIotMessageSectionCmd::Custom}) {
    // 0x77 must not come through; the result is present and 0.
    const auto extra = KVXIotMessage::sectionCmdExtra(s, 0x77);
    ASSERT_TRUE(extra);
    EXPECT_EQ(std::get<std::uint8_t>(*extra), 0);
  }
  const auto sarn = KVXIotMessage::sectionCmdExtra(KVXIotMessageSectionCmd::Sarn, 0xFF);
  ASSERT_TRUE(sarn);
  EXPECT_EQ(std::get<KVXIotMessageSarnSectionCmdExtra>(*sarn), KVXIotMessageSarnSectionCmdExtra::SARN_INFO);
  // Sync has a table and 0x03 is not in it, so the result is empty and not 0. Reading a header
  // stops on an empty result but goes on after a 0.
  EXPECT_FALSE(KVXIotMessage::sectionCmdExtra(KVXIotMessageSectionCmd::Sync, 0x03));
}

// 0x18 is no known sender kind. Unlike an unknown command type or section it does not stop
// reading: the length 02, the id 01 02 and the block 40 02 00 2A still decode.
TEST(IotMessageTest, UnknownSenderKindStillReadsSenderAndBlocks) {
  const KVXIotMessage m(bytes("0E 01 04 00 00 00 00 AB CD 18 02 01 02 40 02 00 2A"));
  EXPECT_EQ(m.senderFrom, std::nullopt);
  EXPECT_EQ(m.tId, (dizodi::detail::TransactionId{0xAB, 0xCD}));
  EXPECT_EQ(m.senderId, bytes("01 02"));
  ASSERT_TRUE(m.blockDatas);
  ASSERT_EQ(m.blockDatas->size(), 1U);
  EXPECT_TRUE((*m.blockDatas)[0].isComplete(T::BLOCK_EID));
}

// The sender length says 9 and three bytes are left. The block list is absent here, not empty,
// since its start is unknown.
TEST(IotMessageTest, SenderLengthBeyondTheFrameLeavesSenderAndBlocksAbsent) {
  const KVXIotMessage m(bytes("0E 01 04 00 00 00 00 AB CD 0F 09 01 02 03"));
  EXPECT_EQ(m.senderFrom, KVXIotMessageSenderFrom::IOS);
  EXPECT_FALSE(m.senderId);
  EXPECT_FALSE(m.blockDatas);
}

// An empty type stands for an unknown type byte and an empty length for a length field that was
// cut off. Data that is absent differs from data "": the first means the block was cut short, the
// second that it holds zero bytes.
struct BlockExpect {
  std::optional<T> type;
  std::optional<std::int64_t> length;
  std::optional<std::string> data;
};

void expectBlocks(const std::vector<KVXBlockData>& blocks, const std::vector<BlockExpect>& expected) {
  // Stops before the loop, which would otherwise index past the end of the shorter list.
  ASSERT_EQ(blocks.size(), expected.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].type, expected[i].type);
    EXPECT_EQ(blocks[i].dataLength, expected[i].length);
    if (expected[i].data) {
      ASSERT_TRUE(blocks[i].dataBytes);
      EXPECT_EQ(*blocks[i].dataBytes, bytes(*expected[i].data));
    } else {
      EXPECT_FALSE(blocks[i].dataBytes);
    }
    // Splitting leaves the bytes uninterpreted, so these two fields stay unset.
    EXPECT_FALSE(blocks[i].dataValue);
    EXPECT_FALSE(blocks[i].cid);
  }
}

TEST(IotMessageTest, BlockSplitting) {
  struct Case {
    std::string name;
    std::string blocks;
    std::vector<BlockExpect> expected;
  };
  // "C1 00 05 01 AA" shows the one-byte length of IR blocks: C1 with length 0, then a new block 05
  // with length 1. With two length bytes it would be one block of five bytes. In "80 05 01 02" the
  // length 5 is kept, the two bytes left are used up and no data is given. A lone last byte cannot
  // hold a type and a length, so it makes no block.
  const Case cases[] = {
      {"two blocks",
       "40 02 00 2A 80 04 00 01 00 01",
       {{T::BLOCK_EID, 2, "00 2A"}, {T::BLOCK_ATTR_VALUE, 4, "00 01 00 01"}}},
      {"unknown type is kept", "30 02 AA BB 40 01 07", {{std::nullopt, 2, "AA BB"}, {T::BLOCK_EID, 1, "07"}}},
      {"IR blocks are read with one length byte",
       "C1 00 05 01 AA",
       {{T::BLOCK_IR_ZIP_DATA, 0, ""}, {T::BLOCK_DATA_SHORT, 1, "AA"}}},
      {"empty block then another", "80 00 82 01 01", {{T::BLOCK_ATTR_VALUE, 0, ""}, {T::BLOCK_ELMS, 1, "01"}}},
      // A zero-length block at the end is empty, not a block holding its own length byte.
      {"empty block at the end", "40 01 07 80 00", {{T::BLOCK_EID, 1, "07"}, {T::BLOCK_ATTR_VALUE, 0, ""}}},
      {"empty large block at the end", "E1 00 00", {{T::BLOCK_LARGE_STRING, 0, ""}}},
      {"data cut short takes the rest",
       "40 01 07 80 05 01 02",
       {{T::BLOCK_EID, 1, "07"}, {T::BLOCK_ATTR_VALUE, 5, std::nullopt}}},
      // The data's length against the bytes left: one short, and exactly enough.
      {"one byte short of its length", "80 03 01 02", {{T::BLOCK_ATTR_VALUE, 3, std::nullopt}}},
      {"exactly its length", "80 03 01 02 03", {{T::BLOCK_ATTR_VALUE, 3, "01 02 03"}}},
      {"two-byte length, one byte short", "E0 00 03 01 02", {{T::BLOCK_LARGE_DATA_RAW, 3, std::nullopt}}},
      {"two-byte length, exactly enough", "E0 00 03 01 02 03", {{T::BLOCK_LARGE_DATA_RAW, 3, "01 02 03"}}},
      {"two-byte length cut off",
       "40 01 07 E0 01",
       {{T::BLOCK_EID, 1, "07"}, {T::BLOCK_LARGE_DATA_RAW, std::nullopt, std::nullopt}}},
      {"single trailing byte ignored", "80 01 AA 41", {{T::BLOCK_ATTR_VALUE, 1, "AA"}}},
      {"nothing", "", {}},
      {"one byte", "80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectBlocks(KVXIotMessage::parseBlockDatas(bytes(c.blocks)), c.expected);
  }
}

TEST(IotMessageTest, LargeBlockWithTwoByteLength) {
  std::vector<std::uint8_t> frame = bytes("E0 01 00");
  // 256 data bytes for the length 01 00. Reading the length as one byte would give 1 and leave the
  // rest to be split into further blocks.
  frame.resize(frame.size() + 256, 0x33);
  const auto blocks = KVXIotMessage::parseBlockDatas(frame);
  ASSERT_EQ(blocks.size(), 1U);
  EXPECT_EQ(blocks[0].dataLength, 256);
  ASSERT_TRUE(blocks[0].dataBytes);
  EXPECT_EQ(blocks[0].dataBytes->size(), 256U);
}

TEST(IotMessageTest, ParseBlockAndTakeTwoBytes) {
  // Empty input gives no block and an empty rest.
  const auto [none, rest] = KVXIotMessage::parseBlock({});
  EXPECT_FALSE(none);
  EXPECT_TRUE(rest.empty());
  // One block of one byte, then 99, which must come back untouched as the rest.
  const auto input = bytes("40 01 07 99");
  const auto [block, after] = KVXIotMessage::parseBlock(input);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->dataBytes, bytes("07"));
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0], 0x99);

  // takeTwoBytes moves the caller's span forward by the two bytes it returns, so 07 99 is left
  // here.
  std::span<const std::uint8_t> s(input);
  EXPECT_EQ(KVXIotMessage::takeTwoBytes(s), (std::array<std::uint8_t, 2>{0x40, 0x01}));
  EXPECT_EQ(s.size(), 2U);
  // Only 99 is left in this span. With fewer than two bytes the call gives nothing and leaves the
  // span as it was.
  std::span<const std::uint8_t> one = s.subspan(1);
  EXPECT_FALSE(KVXIotMessage::takeTwoBytes(one));
  EXPECT_EQ(one.size(), 1U);
}

TEST(IotMessageTest, ReadsBackAFrameItBuilt) {
  // Has to come before the command, which takes its transaction id when it is constructed, and to
  // last until sentByThisInstallation compares the sender id.
  dizodi::test::PinnedFrameIds pin(0x0102, "6553f100");
  struct Control : KVXMsgBytes {
    Control() {
      writeHeader(KVXIotMessageCmdType::SET_ACK, KVXIotMessageSectionCmd::State, 0x04, {0x01, 0x00});
      const std::uint8_t eid[] = {0x00, 0x2A};
      writeBlock(KVXBlockDataType::BLOCK_EID, eid);
      // A value's blockData already starts with its type and length, so it is appended raw;
      // writeBlock would wrap it in a second block. 500 is 01 F4 and 4000 is 0F A0, as seen in the
      // expected block below.
      writeRaw(KVXValueBrightnessKelvin::make(500, 4000)->blockData);
    }
  } cmd;
  const KVXIotMessage m(cmd.payloadData);
  EXPECT_EQ(m.cmdType, KVXIotMessageCmdType::SET_ACK);
  EXPECT_EQ(m.cmdSection, KVXIotMessageSectionCmd::State);
  EXPECT_EQ(std::get<KVXIotMessageStateSectionCmdExtra>(*m.cmdSectionExtra),
            KVXIotMessageStateSectionCmdExtra::STATE_DEVICE_ATTR);
  EXPECT_EQ(m.cmdData, (std::array<std::uint8_t, 2>{0x01, 0x00}));
  EXPECT_EQ(m.TCP_UDP_Port, (std::array<std::uint8_t, 2>{0x00, 0x00}));
  EXPECT_EQ(m.tId, cmd.tId);
  EXPECT_EQ(m.senderFrom, KVXIotMessageSenderFrom::IOS);
  EXPECT_EQ(m.senderId, bytes("65 53 F1 00"));
  EXPECT_TRUE(m.sentByThisInstallation());
  ASSERT_TRUE(m.blockDatas);
  expectBlocks(*m.blockDatas, {{T::BLOCK_EID, 2, "00 2A"}, {T::BLOCK_ATTR_VALUE, 6, "00 1E 01 F4 0F A0"}});
}

TEST(IotMessageTest, FramesFromOtherSendersAreNotOurs) {
  dizodi::test::PinnedFrameIds pin(1, "6553f100");
  // The right kind of sender, but the last id byte is 01 where ours is 00.
  EXPECT_FALSE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 0F 04 65 53 F1 01")).sentByThisInstallation());
  // A sender id of length zero does not match the pinned one.
  EXPECT_FALSE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 11 00")).sentByThisInstallation());
  // A hub or a scene with our id is not us; an app kind with our id is.
  EXPECT_FALSE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 11 04 65 53 F1 00")).sentByThisInstallation());
  EXPECT_FALSE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 12 04 65 53 F1 00")).sentByThisInstallation());
  EXPECT_FALSE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 77 04 65 53 F1 00")).sentByThisInstallation());
  EXPECT_TRUE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 0D 04 65 53 F1 00")).sentByThisInstallation());
  EXPECT_TRUE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 10 04 65 53 F1 00")).sentByThisInstallation());
  // The frame ends inside the port, so there is neither a sender kind nor an id to compare.
  EXPECT_FALSE(KVXIotMessage(bytes("0D 01 0A 00 00")).sentByThisInstallation());
  // From here on the installation has no id. The frame's sender id is present but empty, and that
  // must not count as equal to having none.
  dizodi::test::PinnedFrameIds noId(1, std::nullopt);
  EXPECT_FALSE(KVXIotMessage(bytes("0D 01 0A 00 00 00 00 00 01 0F 00")).sentByThisInstallation());
}

}  // namespace
