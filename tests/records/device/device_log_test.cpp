#include "dizodi/records/device/device_log.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/clock.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/state_values.h"

#include "support/scoped_settings.h"

namespace {

using date::sys_days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

std::vector<std::uint8_t> entry(std::initializer_list<std::uint8_t> b) { return b; }

// UTC instant from a calendar date and time.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm = 0) {
  return sys_days{date::year{y} / m / d} + hours{hh} + minutes{mm};
}

class DeviceLogTest : public ::testing::Test {
 protected:
  void SetUp() override { useZone("America/New_York"); }
  void TearDown() override { dizodi::setUserTimeZone(nullptr); }
  dizodi::test::ScopedWallClock clock{utc(2025, 6, 15, 12)};
  static void useZone(const char* name) { dizodi::setUserTimeZone(date::locate_zone(name)); }
};

TEST_F(DeviceLogTest, DoorEntry) {
  const auto log = KVXLog::fromLogBytes(entry({0x01, 0x2C, 0x00, 0x01}), 2024, 32, KVXCommandType::EVENT_DOOR);
  EXPECT_EQ(log.logDateTime, utc(2024, 2, 1, 10));  // 05:00 EST
  auto value = std::dynamic_pointer_cast<KVXValueOpenClose>(log.logValue);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->state, KVXOpenCloseValue::open);
  EXPECT_EQ(value->blockData, entry({0x00, 0x01}));
  EXPECT_EQ(log.dateTimeSecondOfNextLog, std::nullopt);
}

TEST_F(DeviceLogTest, Dates) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> year;
    std::optional<std::int64_t> day;
    std::uint16_t minute;
    system_clock::time_point expected;
  };
  const Case cases[] = {
      {"local midnight of 1 January", 2024, 1, 0, utc(2024, 1, 1, 5)},
      {"no day counts as day 1", 2024, std::nullopt, 0, utc(2024, 1, 1, 5)},
      {"no year is this year", std::nullopt, 1, 0, utc(2025, 1, 1, 5)},
      {"day 0 is 31 December before", 2024, 0, 0, utc(2023, 12, 31, 5)},
      {"day 366 of a leap year", 2024, 366, 720, utc(2024, 12, 31, 17)},
      {"day past the year's end", 2023, 366, 0, utc(2024, 1, 1, 5)},
      {"last minute of the day", 2024, 32, 1439, utc(2024, 2, 2, 4, 59)},
      // 10 March 2024: clocks go from 02:00 EST to 03:00 EDT.
      {"minute 1440 keeps midnight", 2024, 70, 1440, utc(2024, 3, 10, 5)},
      {"minute 65535 keeps midnight", 2024, 70, 65535, utc(2024, 3, 10, 5)},
      {"skipped time moves to the end of the gap", 2024, 70, 150, utc(2024, 3, 10, 7)},
      {"after the gap", 2024, 70, 180, utc(2024, 3, 10, 7)},
      {"summer time", 2024, 71, 0, utc(2024, 3, 11, 4)},
      // 3 November 2024: 01:00-02:00 happens twice; the first is taken.
      {"repeated time takes the first", 2024, 308, 90, utc(2024, 11, 3, 5, 30)},
      {"day 0 across a zone change", 2024, 0, 1440, utc(2023, 12, 31, 5)},
      // A year with no date falls back to today (15 June 2025 in New York).
      {"negative year", -5, 32, 300, utc(2025, 6, 15, 9)},
      {"year 0", 0, 1, 300, utc(2025, 6, 15, 9)},
      {"year 10000", 10000, 1, 300, utc(2025, 6, 15, 9)},
      {"year before the clock's range", 1500, 1, 300, utc(2025, 6, 15, 9)},
      {"year after the clock's range", 2564, 1280, 300, utc(2025, 6, 15, 9)},
      {"days that leave the range", 2261, 400, 300, utc(2025, 6, 15, 9)},
      {"last day of the range", 2261, 365, 0, utc(2261, 12, 31, 5)},
      {"day far outside", 2024, 1'000'000'000'000, 300, utc(2025, 6, 15, 9)},
      {"fallback keeps now without a time of day", -1, 1, 1440, utc(2025, 6, 15, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t raw[] = {static_cast<std::uint8_t>(c.minute >> 8), static_cast<std::uint8_t>(c.minute)};
    const auto log = KVXLog::fromLogBytes(raw, c.year, c.day, std::nullopt);
    ASSERT_TRUE(log.logDateTime);
    EXPECT_EQ(date::format("%F %T", date::floor<seconds>(*log.logDateTime)),
              date::format("%F %T", date::floor<seconds>(c.expected)));
    EXPECT_EQ(log.logValue, nullptr);
  }
}

TEST_F(DeviceLogTest, SkippedMidnightStartsTheDayAfterTheGap) {
  // Chile moves from 00:00 -04 to 01:00 -03 on 8 September 2024 (day 252).
  useZone("America/Santiago");
  const std::uint8_t midnight[] = {0x00, 0x00};
  EXPECT_EQ(KVXLog::fromLogBytes(midnight, 2024, 252, std::nullopt).logDateTime, utc(2024, 9, 8, 4));
  const std::uint8_t lateMinute[] = {0x05, 0xA0};  // 1440
  EXPECT_EQ(KVXLog::fromLogBytes(lateMinute, 2024, 252, std::nullopt).logDateTime, utc(2024, 9, 8, 4));
  const std::uint8_t twoAm[] = {0x00, 0x78};
  EXPECT_EQ(KVXLog::fromLogBytes(twoAm, 2024, 252, std::nullopt).logDateTime, utc(2024, 9, 8, 5));
}

TEST_F(DeviceLogTest, ValueByLogType) {
  const auto th =
      KVXLog::fromLogBytes(entry({0x00, 0x3C, 0xFF, 0x38, 0x00, 0x41}), 2024, 1, KVXCommandType::EVENT_TEMP_HUMID);
  auto temp = std::dynamic_pointer_cast<KVXValueTempHum>(th.logValue);
  ASSERT_NE(temp, nullptr);
  EXPECT_DOUBLE_EQ(temp->temperatureValue, -20.0);
  EXPECT_DOUBLE_EQ(temp->humidityValue, 65.0);

  const auto motion = KVXLog::fromLogBytes(entry({0x00, 0x3C}), 2024, 1, KVXCommandType::EVENT_MOTION);
  EXPECT_TRUE(motion.logDateTime);
  auto m = std::dynamic_pointer_cast<KVXValueEventMotion>(motion.logValue);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->blockData.empty());

  auto lock = std::dynamic_pointer_cast<KVXValueLockUnlock>(
      KVXLog::fromLogBytes(entry({0x00, 0x3C, 0x00, 0x00}), 2024, 1, KVXCommandType::LOCK_UNLOCK).logValue);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->isUnlock, 0);
  auto openClose = std::dynamic_pointer_cast<KVXValueOpenClose>(
      KVXLog::fromLogBytes(entry({0x00, 0x3C, 0x00, 0x00}), 2024, 1, KVXCommandType::OPEN_CLOSE).logValue);
  ASSERT_NE(openClose, nullptr);
  EXPECT_EQ(openClose->state, KVXOpenCloseValue::close);
  auto presence = std::dynamic_pointer_cast<KVXStatePresenceSingleZone>(
      KVXLog::fromLogBytes(entry({0x00, 0x3C, 0x00, 0x01}), 2024, 1, KVXCommandType::EVT_PRESENCE_SINGLE_ZONE)
          .logValue);
  ASSERT_NE(presence, nullptr);
  EXPECT_EQ(presence->presenceStatus, KVXZonePresenceStatus::presence(1));

  const auto onOff = KVXLog::fromLogBytes(entry({0x00, 0x3C, 0x00, 0x01}), 2024, 1, KVXCommandType::ONOFF);
  EXPECT_TRUE(onOff.logDateTime);
  EXPECT_EQ(onOff.logValue, nullptr);
}

TEST_F(DeviceLogTest, EntriesUnderTwoBytesAreEmpty) {
  for (const auto& e : {entry({}), entry({0x01})}) {
    const auto log = KVXLog::fromLogBytes(e, 2024, 1, KVXCommandType::EVENT_DOOR);
    EXPECT_FALSE(log.logDateTime);
    EXPECT_EQ(log.logValue, nullptr);
    EXPECT_FALSE(log.dateTimeSecondOfNextLog);
  }
  const KVXLog made(utc(2024, 1, 1, 0), KVXValueOnOff::make(1));
  EXPECT_EQ(made.logDateTime, utc(2024, 1, 1, 0));
  EXPECT_NE(made.logValue, nullptr);
  EXPECT_FALSE(made.dateTimeSecondOfNextLog);
}

}  // namespace
