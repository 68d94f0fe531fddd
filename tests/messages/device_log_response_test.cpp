/*
 * Checks how a device-log response frame turns into fields and log pages. KVXDeviceLogResponse
 * reads the blocks in frame order, so earlier blocks shape later ones: a 0x8D block sets the day
 * and log type that the pages after it take, and a 0x8E block directly followed by a 0x8F block
 * yields one KVXLogPart. The pages are then ordered by page number, highest first. The last two
 * tests build KVXLogPart straight from parsed blocks, which lets them pick the log type and the
 * block pair without a whole frame.
 */
#include "dizodi/messages/device_log_response.h"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/state_values.h"

#include "support/test_bytes.h"
#include "support/test_frames.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::bytes;
using dizodi::test::Frame;

constexpr std::uint8_t kInfo = 0x8D;
constexpr std::uint8_t kSortId = 0x8E;
constexpr std::uint8_t kData = 0x8F;

// Builds a block from hex data and parses it back, so the page-builder tests pass in what the
// parser produces. The parse result is dereferenced unconditionally, so data has to make a
// complete block.
KVXBlockData received(std::uint8_t type, const std::string& data) {
  const Bytes b = block(type, data);
  return *KVXIotMessage::parseBlock(b).first;
}

class DeviceLogResponseTest : public ::testing::Test {
 protected:
  // Runs before each test, so the entry time expected further down can be written in UTC whatever
  // zone was set before.
  DeviceLogResponseTest() { dizodi::setUserTimeZone(date::locate_zone("UTC")); }
};

using Opt = std::optional<std::int64_t>;

TEST_F(DeviceLogResponseTest, SensorInformationFillsTheFieldsItsLengthReaches) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    // Each field takes two bytes, high byte first: 07 E8 is 2024 and 00 3C is 60. A field is set
    // only when both its bytes are there, so 3 bytes give the eid and the lone third byte is
    // dropped.
    std::vector<Opt> fields;  // deviceEID, element, attr, year, dayOfYear, currentPart, previousPart
  };
  const Opt _ = std::nullopt;
  const Case cases[] = {
      {"14 bytes", {block(kInfo, "00 05 00 01 00 32 07 E8 00 3C 00 07 00 06")}, {5, 1, 50, 2024, 60, 7, 6}},
      {"10 bytes", {block(kInfo, "00 05 00 01 00 32 07 E8 00 3C")}, {5, 1, 50, 2024, 60, _, _}},
      {"6 bytes", {block(kInfo, "00 05 00 01 00 32")}, {5, 1, 50, _, _, _, _}},
      {"3 bytes: the eid", {block(kInfo, "00 05 00")}, {5, _, _, _, _, _, _}},
      {"1 byte: nothing", {block(kInfo, "05")}, {_, _, _, _, _, _, _}},
      {"cut short by the frame's end: nothing", {bytes("8D 06 00 05 00 01")}, {_, _, _, _, _, _, _}},
      {"a later block overwrites what it reaches",
       {block(kInfo, "00 05 00 01 00 32 07 E8"), block(kInfo, "00 09 00 02")},
       {9, 2, 50, 2024, _, _, _}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXDeviceLogResponse r(Frame{.head = "0D 01 05", .blocks = c.blocks}.bytes());
    const std::vector<Opt> got{r.deviceEID, r.element, r.attr, r.year, r.dayOfYear, r.currentPart, r.previousPart};
    EXPECT_EQ(got, c.fields);
    // The constructor gets the frame alone here, and deviceUUID stays empty even where an eid was
    // read.
    EXPECT_EQ(r.deviceUUID, std::nullopt);
    EXPECT_TRUE(r.deviceLogParts.empty());
  }
}

TEST_F(DeviceLogResponseTest, PagesAreSortedByPageNumberHighestFirst) {
  // Bytes 4-5 of a 0x8E block are the current page and bytes 6-7 the previous one, so 00 07 00 06
  // is page 7 after page 6. The frame holds page 3, an unnumbered page and page 7, in that order;
  // the unnumbered one is still kept and sorts last.
  const auto r = KVXDeviceLogResponse(Frame{
      .head = "0D 01 05",
      .blocks = {block(kInfo, "00 05 00 01 00 33 07 E8 00 3C"), block(kSortId, "00 00 00 00 00 03 00 02"),
                 block(kData, "00 01 00 0A 00 01"), block(kSortId, "00 00 00 00 00"),  // too short: no page number
                 block(kData, "00 01 00 0B 00 00"), block(kSortId, "00 00 00 00 00 07 00 06"),
                 block(kData, "00 01 00 0C 00 01 00 0D 00 00")}}
                                          .bytes());
  ASSERT_EQ(r.deviceLogParts.size(), 3U);
  EXPECT_EQ(r.deviceLogParts[0].currentPart, 7);
  EXPECT_EQ(r.deviceLogParts[0].previousPart, 6);
  EXPECT_EQ(r.deviceLogParts[1].currentPart, 3);
  EXPECT_EQ(r.deviceLogParts[2].currentPart, std::nullopt);
  // After the two header bytes come two 4-byte entries, 00 0C 00 01 and 00 0D 00 00.
  EXPECT_EQ(r.deviceLogParts[0].logs.size(), 2U);
  // Each page carries the day read before it and entries of the attribute's type.
  for (const auto& part : r.deviceLogParts) {
    EXPECT_EQ(part.year, 2024);
    EXPECT_EQ(part.dayInYear, 60);
    for (const auto& log : part.logs) EXPECT_NE(std::dynamic_pointer_cast<KVXValueOpenClose>(log.logValue), nullptr);
  }
  EXPECT_EQ(std::dynamic_pointer_cast<KVXValueOpenClose>(r.deviceLogParts[0].logs[0].logValue)->state,
            KVXOpenCloseValue::open);
}

TEST_F(DeviceLogResponseTest, OnlyAPageNumberBlockDirectlyFollowedByDataMakesAPage) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    std::size_t parts;
  };
  // A pair needs direct adjacency: in the second case the 0x05 block in between makes the page
  // number lapse, so the data after it is treated like data without a page number.
  const Case cases[] = {
      {"page number last", {block(kSortId, "00 00 00 00 00 01 00 00")}, 0},
      {"page number then another block",
       {block(kSortId, "00 00 00 00 00 01 00 00"), block(0x05, "00 01"), block(kData, "00 01 00 0A 00 01")},
       0},
      {"data without page number", {block(kData, "00 01 00 0A 00 01")}, 0},
      {"two pairs",
       {block(kSortId, "00 00 00 00 00 01 00 00"), block(kData, "00 01 00 0A 00 01"),
        block(kSortId, "00 00 00 00 00 02 00 01"), block(kData, "00 01 00 0A 00 01")},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KVXDeviceLogResponse(Frame{.head = "0D 01 05", .blocks = c.blocks}.bytes()).deviceLogParts.size(),
              c.parts);
  }
}

TEST_F(DeviceLogResponseTest, PagesMetBeforeTheSensorInformationHaveNoDayAndTypeNone) {
  // The 0x8D block comes last, and its day and type are not applied back to the page already
  // built. The entry is still cut, at 4 bytes, but gets no value.
  const KVXDeviceLogResponse r(
      Frame{.head = "0D 01 05",
            .blocks = {block(kSortId, "00 00 00 00 00 01 00 00"), block(kData, "00 01 00 0A 00 01"),
                       block(kInfo, "00 05 00 01 00 33 07 E8 00 3C")}}
          .bytes());
  ASSERT_EQ(r.deviceLogParts.size(), 1U);
  EXPECT_EQ(r.deviceLogParts[0].year, std::nullopt);
  EXPECT_EQ(r.deviceLogParts[0].dayInYear, std::nullopt);
  ASSERT_EQ(r.deviceLogParts[0].logs.size(), 1U);
  EXPECT_EQ(r.deviceLogParts[0].logs[0].logValue, nullptr);  // NONE has no value class
}

TEST_F(DeviceLogResponseTest, PageBuilderCutsEntriesByLogType) {
  const auto sortId = received(kSortId, "00 00 00 00 00 04 00 03");
  struct Case {
    const char* name;
    std::string data;
    std::optional<KVXCommandType> type;
    std::size_t entries;
  };
  // The first two data bytes count the header's 16-bit words, themselves included: 00 02 skips
  // four bytes, FF FF among them, and leaves one entry. A count of 0, or one that covers the whole
  // data, gives no entries. In the humidity case 9 bytes follow the header, which is one 6-byte
  // entry and a rest of 3.
  const Case cases[] = {
      {"4-byte entries", "00 01 00 0A 00 01 00 0B 00 00", KVXCommandType::EVENT_DOOR, 2},
      {"the header word count skips a word", "00 02 FF FF 00 0A 00 01", KVXCommandType::EVENT_DOOR, 1},
      {"6-byte entries, a 3-byte rest dropped", "00 01 00 0A 00 FA 00 28 00 0B 00", KVXCommandType::EVENT_TEMP_HUMID,
       1},
      {"an unknown type reads 4 bytes", "00 01 00 0A 00 01 00 0B 00 00", std::nullopt, 2},
      {"header length 0", "00 00 00 0A 00 01", KVXCommandType::EVENT_DOOR, 0},
      {"header as long as the data", "00 03 00 0A 00 01", KVXCommandType::EVENT_DOOR, 0},
      {"one byte", "00", KVXCommandType::EVENT_DOOR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXLogPart part(60, 2024, sortId, received(kData, c.data), c.type);
    EXPECT_EQ(part.currentPart, 4);
    EXPECT_EQ(part.previousPart, 3);
    EXPECT_EQ(part.logs.size(), c.entries);
  }

  // The entry's minute of day on the page's day; its value by type.
  const KVXLogPart temp(60, 2024, sortId, received(kData, "00 01 00 0A 00 FA 00 28"), KVXCommandType::EVENT_TEMP_HUMID);
  ASSERT_EQ(temp.logs.size(), 1U);
  // 2024 is a leap year, so day 60 is 31 + 29, the 29th of February, and 00 0A is minute 10 of it.
  EXPECT_EQ(temp.logs[0].logDateTime,
            date::sys_days(date::year(2024) / date::February / 29) + std::chrono::minutes(10));
  auto value = std::dynamic_pointer_cast<KVXValueTempHum>(temp.logs[0].logValue);
  ASSERT_NE(value, nullptr);
  // Temperature is sent in tenths, so 00 FA is 250 and gives 25.0, while 00 28 is humidity 40 as
  // it stands.
  EXPECT_DOUBLE_EQ(value->temperatureValue, 25.0);
  EXPECT_DOUBLE_EQ(value->humidityValue, 40.0);
}

TEST_F(DeviceLogResponseTest, PageBuilderRefusesOtherBlocks) {
  const auto sortId = received(kSortId, "00 00 00 00 00 04 00 03");
  const auto data = received(kData, "00 01 00 0A 00 01");
  KVXBlockData noData = data;
  noData.dataBytes.reset();
  struct Case {
    const char* name;
    KVXBlockData first, second;
  };
  // Both blocks must be of the expected type and the second must hold data; if either check fails,
  // neither numbers nor entries are read. The day and year are constructor arguments, so they are
  // kept even then.
  const Case cases[] = {
      {"swapped", data, sortId},
      {"data block without data", sortId, noData},
      {"another type", received(0x05, "00 00 00 00 00 04 00 03"), data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXLogPart part(60, 2024, c.first, c.second, KVXCommandType::EVENT_DOOR);
    EXPECT_EQ(part.currentPart, std::nullopt);
    EXPECT_EQ(part.previousPart, std::nullopt);
    EXPECT_TRUE(part.logs.empty());
    EXPECT_EQ(part.dayInYear, 60);
    EXPECT_EQ(part.year, 2024);
  }
  // A page-number block of 7 bytes gives no numbers; the entries are still read.
  const KVXLogPart shortNumbers(60, 2024, received(kSortId, "00 00 00 00 00 04 00"), data, KVXCommandType::EVENT_DOOR);
  EXPECT_EQ(shortNumbers.currentPart, std::nullopt);
  EXPECT_EQ(shortNumbers.logs.size(), 1U);
}

}  // namespace
