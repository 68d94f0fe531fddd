/*
 * Feeds hand-built status frames to the hub message types and compares the fields read from them.
 * Each frame is put together from hex texts for the head, cmdData and blocks, then turned into
 * bytes for the message's initialiser. The two status types also take a device lookup, so an eid
 * in the frame can bring in the uuid of a cached device. The paired-device message works in two
 * steps: its initialiser leaves the record list empty, and parsePayload fills it.
 */
#include "dizodi/messages/hub_status_messages.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/device/product_catalogue.h"

#include "support/catalogue_fixture.h"
#include "support/test_frames.h"
#include "support/test_lookup.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::CountingLookup;
using dizodi::test::deviceWithEid;
using dizodi::test::Frame;

// Block type codes as raw numbers, so a changed code in the library makes these tests fail instead
// of moving along with it.
constexpr std::uint8_t kIdHex = 0x01;
constexpr std::uint8_t kIdString = 0x02;
constexpr std::uint8_t kShort = 0x05;
constexpr std::uint8_t kMac = 0x20;
constexpr std::uint8_t kEid = 0x40;

TEST(NetworkStatusMessageTest, ReadsAddressAndIdentity) {
  // Both devices have eid 7, so the rows that expect "cached-hub" also fix that the first match
  // wins.
  CountingLookup lookup({deviceWithEid("cached-hub", 7, std::nullopt, "a1b2c3"), deviceWithEid("later", 7)});
  struct Case {
    const char* name;
    Frame frame;
    std::optional<std::int64_t> nextAddress;
    bool available;
    std::optional<std::int64_t> eid;
    std::optional<std::string> uuid, mac;
  };
  // cmdData is read as one big-endian number: 00 2A gives 42. Rows that leave it out expect 0, not
  // an empty value. The eid may take one or two bytes, and 07 finds the same device as 00 07. A
  // BLOCK_ID_HEX replaces the uuid but leaves the cached mac in place. Eid 8 is kept although no
  // device has it.
  const Case cases[] = {
      {"cmdData and no blocks", Frame{.head = "0E C2 C0", .cmdData = "00 2A"}, 42, true, std::nullopt, std::nullopt,
       std::nullopt},
      {"the cached device of the eid", Frame{.head = "0E C2 C0", .blocks = {block(kEid, "00 07")}}, 0, true, 7,
       "cached-hub", "a1b2c3"},
      {"a one-byte eid", Frame{.head = "0E C2 C0", .blocks = {block(kEid, "07")}}, 0, true, 7, "cached-hub", "a1b2c3"},
      {"BLOCK_ID_HEX overrides the cache (lower case)",
       Frame{.head = "0E C2 C0", .blocks = {block(kEid, "00 07"), block(kIdHex, "AB 01")}}, 0, true, 7, "ab01",
       "a1b2c3"},
      {"an empty BLOCK_ID_HEX gives the empty text", Frame{.head = "0E C2 C0", .blocks = {block(kIdHex, "")}}, 0, true,
       std::nullopt, "", std::nullopt},
      {"an eid no device has", Frame{.head = "0E C2 C0", .blocks = {block(kEid, "00 08"), block(kIdHex, "AB 01")}}, 0,
       true, 8, "ab01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXNetworkStatusMessage s(c.frame.bytes(), &lookup);
    EXPECT_EQ(s.nextAddress, c.nextAddress);
    EXPECT_EQ(s.isAvailable, c.available);
    EXPECT_EQ(s.eid, c.eid);
    EXPECT_EQ(s.uuid, c.uuid);
    EXPECT_EQ(s.mac, c.mac);
    // Only the app's own record sets these.
    EXPECT_EQ(s.connected, std::nullopt);
    EXPECT_EQ(s.rssi, std::nullopt);
    EXPECT_EQ(s.scanning, std::nullopt);
    EXPECT_EQ(s.type, std::nullopt);
  }

  // A frame cut before cmdData.
  const KVXNetworkStatusMessage cut(Bytes{0x0E, 0xC2, 0xC0, 0x00}, &lookup);
  // Four bytes hold the head and half of cmdData. The address is then absent rather than 0, and
  // the status counts as not available.
  EXPECT_FALSE(cut.isAvailable);
  EXPECT_EQ(cut.nextAddress, std::nullopt);
}

TEST(NetworkStatusMessageTest, PublicInitialiserStoresItsArguments) {
  const KVXNetworkStatusMessage s(true, "mac", 5, -40, false, true, dizodi::detail::TransactionId{0x12, 0x34}, "uuid",
                                  3);
  EXPECT_EQ(s.connected, true);
  EXPECT_EQ(s.mac, "mac");
  EXPECT_EQ(s.nextAddress, 5);
  EXPECT_EQ(s.rssi, -40);
  EXPECT_EQ(s.scanning, false);
  EXPECT_TRUE(s.isAvailable);
  EXPECT_EQ(s.tId, (dizodi::detail::TransactionId{0x12, 0x34}));
  EXPECT_EQ(s.uuid, "uuid");
  EXPECT_EQ(s.type, 3);
  // No frame was read, so eid and cmdType, which this initialiser does not take, stay empty.
  EXPECT_EQ(s.eid, std::nullopt);
  EXPECT_EQ(s.cmdType, std::nullopt);
}

TEST(UsbZigbeeStatusTest, ReadsAvailabilityEidAndUuid) {
  CountingLookup lookup({deviceWithEid("dongle", 5)});
  struct Case {
    const char* name;
    Frame frame;
    bool available;
    std::optional<std::int64_t> eid;
    std::optional<std::string> uuid;
  };
  // The first cmdData byte decides availability: 01 is available, 02 is not, and neither is the
  // row without cmdData. BLOCK_ID_HEX counts when it is the first block; behind the eid block it
  // loses to the cached uuid. An empty eid block reads as 0, which differs from having no eid
  // block, and no cached device has eid 0.
  const Case cases[] = {
      {"BLOCK_ID_HEX first: upper-case hex whatever the cache holds",
       Frame{.head = "0D C3 C0", .cmdData = "01 00", .blocks = {block(kIdHex, "0A 1B"), block(kEid, "00 05")}}, true, 5,
       "0A1B"},
      {"no BLOCK_ID_HEX: the cached device",
       Frame{.head = "0D C3 C0", .cmdData = "01 00", .blocks = {block(kEid, "00 05")}}, true, 5, "dongle"},
      {"BLOCK_ID_HEX not first: the cached device",
       Frame{.head = "0D C3 C0", .cmdData = "02 00", .blocks = {block(kEid, "00 05"), block(kIdHex, "0A 1B")}}, false,
       5, "dongle"},
      {"an empty BLOCK_EID gives eid 0", Frame{.head = "0D C3 C0", .blocks = {block(kEid, "")}}, false, 0,
       std::nullopt},
      {"no blocks", Frame{.head = "0D C3 C0", .cmdData = "01 00"}, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXUsbZigbeeStatus s(c.frame.bytes(), &lookup);
    EXPECT_EQ(s.isAvailable, c.available);
    EXPECT_EQ(s.eid, c.eid);
    EXPECT_EQ(s.deviceUUID, c.uuid);
  }
}

// Takes a real product id from the fixture catalogue, so that one paired record can be matched to
// a product type and another cannot.
class ZigbeePairedMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalogue has to be loaded before the next line asks it for ids; on an empty list at(0)
    // throws and the test fails.
    dizodi::test::loadFixtureCatalogue();
    known = getListProductIdOf(KVXProductType::Zigbee_Plug).at(0);
  }
  // A product id the catalogue knows.
  std::string known;
  // block() takes its data as hex text, so the characters of the id must be spelt in hex first.
  std::string knownHex() const { return dizodi::test::hexText(known); }
};

// The n-th block of a kind belongs to the n-th record, whatever stands between them. In the
// grouped order macB comes second in the frame but is still the second mac, so it lands in record
// 2 with idY and short2.
TEST_F(ZigbeePairedMessageTest, InterleavedOrGroupedBlocksGiveTheSameRecords) {
  const Bytes macA = block(kMac, "0A 0B 0C"), macB = block(kMac, "0D 0E 0F");
  const Bytes idX = block(kIdString, knownHex()), idY = block(kIdString, "55 4E 4B 4E 4F 57 4E");  // "UNKNOWN"
  const Bytes short1 = block(kShort, "00 01"), short2 = block(kShort, "00 02");
  const std::vector<std::vector<Bytes>> orders{{macA, idX, short1, macB, idY, short2},
                                               {macA, macB, idX, idY, short1, short2}};
  for (const auto& blocks : orders) {
    KVXZigbeePairedMessage m(Frame{.head = "0D C3 C3", .cmdData = "02 00", .blocks = blocks}.bytes());
    EXPECT_TRUE(m.pairedDevices.empty());  // the initialiser reads the frame only
    m.parsePayload();
    EXPECT_EQ(m.pairedDeviceNumber, 2);
    // This has to stop the test, because the indexing below would read past the end of a shorter
    // list.
    ASSERT_EQ(m.pairedDevices.size(), 2U);
    EXPECT_EQ(m.pairedDevices[0].mac, "0a0b0c");
    EXPECT_EQ(m.pairedDevices[0].id, known);
    EXPECT_EQ(m.pairedDevices[0].productType, KVXProductType::Zigbee_Plug);
    EXPECT_EQ(m.pairedDevices[0].nwkAddr, 1);
    EXPECT_EQ(m.pairedDevices[1].mac, "0d0e0f");
    EXPECT_EQ(m.pairedDevices[1].id, "UNKNOWN");
    EXPECT_EQ(m.pairedDevices[1].productType, std::nullopt);  // not in the catalogue
    EXPECT_EQ(m.pairedDevices[1].nwkAddr, 2);
    for (const auto& d : m.pairedDevices) {
      EXPECT_FALSE(d.isAdded);
      EXPECT_FALSE(d.isAddFailed);
      EXPECT_TRUE(d.lstWifiScanned.empty());
      EXPECT_EQ(d.rssi, std::nullopt);
      EXPECT_EQ(d.device, nullptr);
    }
    EXPECT_EQ(m.getwayUUID, std::nullopt);
  }
}

// The announced count sets the number of records, and the blocks fill them as far as they go. Here
// the first gets mac 0a and address 1, the second gets mac 0b alone, and the third stays empty.
TEST_F(ZigbeePairedMessageTest, MakesExactlyTheAnnouncedNumberOfRecords) {
  // Three announced, blocks for one and a half.
  KVXZigbeePairedMessage m(Frame{.head = "0D C3 C3",
                                 .cmdData = "03 00",
                                 .blocks = {block(kMac, "0A"), block(kShort, "00 01"), block(kMac, "0B"),
                                            block(kIdString, "FF")}}  // not UTF-8: stays, never taken
                               .bytes());
  m.parsePayload();
  EXPECT_EQ(m.pairedDeviceNumber, 3);
  ASSERT_EQ(m.pairedDevices.size(), 3U);
  EXPECT_EQ(m.pairedDevices[0].mac, "0a");
  EXPECT_EQ(m.pairedDevices[0].nwkAddr, 1);
  EXPECT_EQ(m.pairedDevices[1].mac, "0b");
  EXPECT_EQ(m.pairedDevices[1].nwkAddr, std::nullopt);
  for (const auto& d : m.pairedDevices) EXPECT_EQ(d.id, std::nullopt);
  EXPECT_EQ(m.pairedDevices[2].mac, std::nullopt);

  // None announced, or no blocks: nothing.
  for (const auto& f : {Frame{.head = "0D C3 C3", .cmdData = "00 00", .blocks = {block(kMac, "0A")}},
                        Frame{.head = "0D C3 C3", .cmdData = "02 00"}}) {
    KVXZigbeePairedMessage none(f.bytes());
    none.parsePayload();
    // The count is left absent too: an announced 02 is not stored when there are no blocks to
    // read.
    EXPECT_EQ(none.pairedDeviceNumber, std::nullopt);
    EXPECT_TRUE(none.pairedDevices.empty());
  }
}

}  // namespace
