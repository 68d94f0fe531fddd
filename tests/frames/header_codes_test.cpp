/*
 * Checks the tables that map header and block bytes to enum cases. One template compares the fast
 * lookup, caseOfByte, with the table search, fromRawValue, over the whole byte range, and pins the
 * size of each table. The other tests pin single bytes, chiefly the gaps between codes, where a
 * lookup that assumed consecutive codes would return a wrong case.
 */
#include "dizodi/frames/header_codes.h"

#include <gtest/gtest.h>
#include <set>

#include "dizodi/frames/block_data.h"

namespace {

using dizodi::detail::caseOfByte;

// The fast byte lookup agrees with the table for all 256 bytes, and no byte
// names two cases.
template <class E>
void expectLookupMatchesTable(std::size_t expectedCases) {
  // An entry carries the byte (raw), the enum value and the name; the name is printed when a byte
  // turns up twice.
  const auto& cases = dizodi::allCases<E>();
  // Pins the table size. The comparison below would still pass if a case vanished from both
  // lookups, but this count would not.
  EXPECT_EQ(cases.size(), expectedCases);
  std::set<int> raws;
  // insert().second is false when the byte is already in the set, that is, when two cases share
  // it.
  for (const auto& c : cases) EXPECT_TRUE(raws.insert(c.raw).second) << c.name;
  // The counter is an int because a uint8_t wraps from 255 to 0 and the loop would not end. Both
  // sides are optionals, so a byte without a case must be empty in both.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(caseOfByte<E>(static_cast<std::uint8_t>(b)), dizodi::fromRawValue<E>(static_cast<std::uint8_t>(b)));
  }
}

// The numbers are the table sizes; adding or removing a case means changing the matching number
// here.
TEST(HeaderCodesTest, EveryTableMapsByValue) {
  expectLookupMatchesTable<KVXIotMessageCmdType>(7);
  expectLookupMatchesTable<KVXIotMessageSectionCmd>(16);
  expectLookupMatchesTable<KVXIotMessageSenderFrom>(14);
  expectLookupMatchesTable<KVXIotMessageStateSectionCmdExtra>(9);
  expectLookupMatchesTable<KVXIotMessageDeviceSectionCmdExtra>(12);
  expectLookupMatchesTable<KVXIotMessageSettingSectionCmdExtra>(16);
  expectLookupMatchesTable<KVXIotMessageSyncSectionCmdExtra>(8);
  expectLookupMatchesTable<KVXIotMessageAndroidSectionCmdExtra>(5);
  expectLookupMatchesTable<KVXIotMessageMeshSectionCmdExtra>(9);
  expectLookupMatchesTable<KVXIotMessageZigbeeSectionCmdExtra>(5);
  expectLookupMatchesTable<KVXIotMessageSarnSectionCmdExtra>(1);
  expectLookupMatchesTable<KVXBlockDataType>(66);
}

// Seven cases at positions 0 to 6 take the bytes 0x09 to 0x0F. NOTIFY_ERROR is at position 6, and
// 6 + 9 = 15 = 0x0F. The bytes on either side, 0x08 and 0x10, must have no case.
TEST(HeaderCodesTest, CommandTypeIsPositionPlusNine) {
  EXPECT_EQ(caseOfByte<KVXIotMessageCmdType>(0x08), std::nullopt);
  EXPECT_EQ(caseOfByte<KVXIotMessageCmdType>(0x10), std::nullopt);
  EXPECT_EQ(caseOfByte<KVXIotMessageCmdType>(0x09), KVXIotMessageCmdType::SET_UNACK);
  EXPECT_EQ(caseOfByte<KVXIotMessageCmdType>(0x0F), KVXIotMessageCmdType::NOTIFY_ERROR);
  for (const auto& c : dizodi::allCases<KVXIotMessageCmdType>()) {
    EXPECT_EQ(c.raw, dizodi::caseIndex(c.value) + 9);
  }
}

// Looks at both sides of gaps: 0xC6 is the Sarn section while 0xC7 is nothing, and the mesh codes
// resume at 0xC9 after three unused bytes.
TEST(HeaderCodesTest, SpotBytes) {
  EXPECT_EQ(caseOfByte<KVXIotMessageSectionCmd>(0x02), std::nullopt);
  EXPECT_EQ(caseOfByte<KVXIotMessageSectionCmd>(0xBC), KVXIotMessageSectionCmd::Sync);
  EXPECT_EQ(caseOfByte<KVXIotMessageSectionCmd>(0xC6), KVXIotMessageSectionCmd::Sarn);
  EXPECT_EQ(caseOfByte<KVXIotMessageSectionCmd>(0xC7), std::nullopt);
  EXPECT_EQ(caseOfByte<KVXIotMessageSettingSectionCmdExtra>(0xFD),
            KVXIotMessageSettingSectionCmdExtra::SETTING_VER_INFO);
  EXPECT_EQ(caseOfByte<KVXIotMessageSettingSectionCmdExtra>(0xFE),
            KVXIotMessageSettingSectionCmdExtra::SETTING_OTA_PROGRESS_INFO);
  // Unused bytes inside the table's range. On failure the byte is printed in decimal, so 0x82
  // shows as 130.
  for (int b : {0x82, 0x83, 0x87, 0x88, 0x89}) {
    EXPECT_EQ(caseOfByte<KVXIotMessageSettingSectionCmdExtra>(static_cast<std::uint8_t>(b)), std::nullopt) << b;
  }
  for (int b : {0xC6, 0xC7, 0xC8}) {
    EXPECT_EQ(caseOfByte<KVXIotMessageMeshSectionCmdExtra>(static_cast<std::uint8_t>(b)), std::nullopt) << b;
  }
  EXPECT_EQ(caseOfByte<KVXIotMessageMeshSectionCmdExtra>(0xC9), KVXIotMessageMeshSectionCmdExtra::MESH_KEY_INFO);
  EXPECT_EQ(caseOfByte<KVXIotMessageZigbeeSectionCmdExtra>(0xC5), std::nullopt);
  EXPECT_EQ(caseOfByte<KVXIotMessageZigbeeSectionCmdExtra>(0xC4),
            KVXIotMessageZigbeeSectionCmdExtra::ZIGBEE_NEW_DEVICE_UNDERFINDE_PAIRED);
  EXPECT_EQ(caseOfByte<KVXIotMessageStateSectionCmdExtra>(0x64), KVXIotMessageStateSectionCmdExtra::STATE_COUNTDOWN);
  // The same byte can be valid in one section and unused in another, so these gaps hold for the
  // State table alone; 0x04, for one, is a State code but a gap in the Sync table below.
  for (int b : {0x02, 0x06, 0x07, 0x09}) {
    EXPECT_EQ(caseOfByte<KVXIotMessageStateSectionCmdExtra>(static_cast<std::uint8_t>(b)), std::nullopt) << b;
  }
  for (int b : {0x03, 0x04, 0x07, 0x10}) {
    EXPECT_EQ(caseOfByte<KVXIotMessageSyncSectionCmdExtra>(static_cast<std::uint8_t>(b)), std::nullopt) << b;
  }
  EXPECT_EQ(caseOfByte<KVXIotMessageDeviceSectionCmdExtra>(0x00), std::nullopt);
  EXPECT_EQ(caseOfByte<KVXIotMessageDeviceSectionCmdExtra>(0xFF),
            KVXIotMessageDeviceSectionCmdExtra::DEVICE_VENDORINFO_SET);
  EXPECT_EQ(caseOfByte<KVXIotMessageDeviceSectionCmdExtra>(0x40),
            KVXIotMessageDeviceSectionCmdExtra::DEVICE_SETTING_ATTRIBUTE);
  EXPECT_EQ(caseOfByte<KVXIotMessageSarnSectionCmdExtra>(0xFE), std::nullopt);
  // Eight unused sender bytes directly before 0x20, which is a case again.
  for (int b = 0x18; b <= 0x1F; ++b) {
    EXPECT_EQ(caseOfByte<KVXIotMessageSenderFrom>(static_cast<std::uint8_t>(b)), std::nullopt) << b;
  }
  EXPECT_EQ(caseOfByte<KVXIotMessageSenderFrom>(0x20), KVXIotMessageSenderFrom::GOOGLE_VOICE);
  // Block types whose codes do not rise with their position.
  EXPECT_EQ(caseOfByte<KVXBlockDataType>(0x48), KVXBlockDataType::BLOCK_SMID_EID_DISABLE_TRIGGER_CFM);
  // caseIndex is the position in the enum and independent of the byte: 0x48 is 72 but stands at
  // position 25.
  EXPECT_EQ(dizodi::caseIndex(KVXBlockDataType::BLOCK_SMID_EID_DISABLE_TRIGGER_CFM), 25U);
  // Position 65 is the last of the 66 block types counted above, so a case inserted anywhere
  // before it shows up here.
  EXPECT_EQ(dizodi::caseIndex(KVXBlockDataType::VENDOR_DATA), 65U);
  EXPECT_EQ(caseOfByte<KVXBlockDataType>(0x30), std::nullopt);
}

}  // namespace
