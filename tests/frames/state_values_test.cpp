/*
 * Feeds hex strings to the state value readers and checks the decoded fields, mostly built from
 * big-endian 16-bit numbers. Short or cut input still yields an object, with the affected fields
 * at a default or unset, so the cases dereference a reader's result directly. The setting classes
 * also have a writer, make, which returns null for values that do not fit. Their blocks are
 * compared byte by byte, then fed back to the matching reader without the first four bytes.
 */
#include "dizodi/frames/state_values.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/test_bytes.h"

namespace {

using dizodi::test::bytes;
using dizodi::test::hex;
using Status = KVXZonePresenceStatus;

TEST(StateValuesTest, ReportedNumbers) {
  // Two bytes combine as 0x012C = 300 and a single byte stands for itself, 0x2C = 44. Three bytes
  // give 0, even though the number they spell would also be 300.
  EXPECT_EQ(KVXValueEventLux::fromValueBytes(bytes("01 2C"))->luxValue, 300);
  EXPECT_EQ(KVXValueEventLux::fromValueBytes(bytes("2C"))->luxValue, 44);
  EXPECT_EQ(KVXValueEventLux::fromValueBytes(bytes("00 01 2C"))->luxValue, 0);
  EXPECT_EQ(KVXValueBattery::fromValueBytes(bytes("00 5A"))->batteryValue, 90);
  EXPECT_EQ(KVXValueBattery::fromValueBytes(bytes("00 5A 00"))->batteryValue, 0);
  // Only the value 1 means smoke here: 2 does not, and neither does a 1 spread over three bytes.
  EXPECT_TRUE(KVXStateSmokeEvent::fromValueBytes(bytes("00 01"))->isSmoke);
  EXPECT_FALSE(KVXStateSmokeEvent::fromValueBytes(bytes("00 02"))->isSmoke);
  EXPECT_FALSE(KVXStateSmokeEvent::fromValueBytes(bytes("00 00 01"))->isSmoke);
  EXPECT_EQ(KVXValueEventMotion::fromValueBytes(bytes("00 00"))->motionEventValue, KVXEventMotionValueType::NoMotion);
  EXPECT_EQ(KVXValueEventMotion::fromValueBytes(bytes("00 03"))->motionEventValue, KVXEventMotionValueType::Motion);
  // Length matters as well as value: two zero bytes mean no motion, four zero bytes mean motion,
  // and empty input falls back to no motion.
  EXPECT_EQ(KVXValueEventMotion::fromValueBytes(bytes("00 00 00 00"))->motionEventValue,
            KVXEventMotionValueType::Motion);
  EXPECT_EQ(KVXValueEventMotion::fromValueBytes(bytes(""))->motionEventValue, KVXEventMotionValueType::NoMotion);
}

TEST(StateValuesTest, TemperatureAndHumidity) {
  struct Case {
    std::string valueBytes;
    double temperature;
    double humidity;
  };
  const Case cases[] = {
      {"00 FA 00 41", 25.0, 65.0},
      {"01 0E 00 00", 27.0, 0.0},
      {"00 FA 00", 25.0, 0.0},       // humidity needs four bytes
      {"FF 38 00 32", -20.0, 50.0},  // below zero: two's complement tenths
      {"FF FF 00 00", -0.1, 0.0},
      {"80 00 00 00", -3276.8, 0.0},
      {"7F FF FF FF", 3276.7, 65535.0},  // humidity stays unsigned
      {"05", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valueBytes);
    auto v = KVXValueTempHum::fromTempAndHumBytes(bytes(c.valueBytes));
    EXPECT_EQ(v->type, KVXCommandType::EVENT_TEMP_HUMID);
    EXPECT_DOUBLE_EQ(v->temperatureValue, c.temperature);
    EXPECT_DOUBLE_EQ(v->humidityValue, c.humidity);
    // The raw input is kept whole, including bytes too short to decode.
    EXPECT_EQ(v->blockData, bytes(c.valueBytes));
  }
  // 0xFF9C is -100 as a signed 16-bit number, hence -10.0 in tenths.
  auto t = KVXValueTempHum::fromTemperatureBytes(bytes("FF 9C"));
  EXPECT_EQ(t->type, KVXCommandType::EVENT_TEMP);
  EXPECT_DOUBLE_EQ(t->temperatureValue, -10.0);
  // A lone byte is taken as unsigned: 0xFA is 250 tenths, not -6.
  EXPECT_DOUBLE_EQ(KVXValueTempHum::fromTemperatureBytes(bytes("FA"))->temperatureValue, 25.0);
  // Three bytes are refused here, whereas the combined reader above still takes a temperature from
  // the first two.
  EXPECT_DOUBLE_EQ(KVXValueTempHum::fromTemperatureBytes(bytes("00 FA 00"))->temperatureValue, 0.0);
  auto h = KVXValueTempHum::fromHumidityBytes(bytes("00 41"));
  EXPECT_EQ(h->type, KVXCommandType::EVENT_HUMID);
  EXPECT_DOUBLE_EQ(h->humidityValue, 65.0);
}

TEST(StateValuesTest, SingleZonePresence) {
  EXPECT_EQ(KVXStatePresenceSingleZone::fromValueBytes(bytes("00 01"))->presenceStatus, Status::presence(1));
  EXPECT_EQ(KVXStatePresenceSingleZone::fromValueBytes(bytes("00 02"))->presenceStatus, Status::nonPresence());
  // One byte is not enough for a status, unlike the lux reader. The field stays unset, as in a
  // default-constructed object.
  EXPECT_EQ(KVXStatePresenceSingleZone::fromValueBytes(bytes("01"))->presenceStatus, std::nullopt);
  EXPECT_EQ(KVXStatePresenceSingleZone().presenceStatus, std::nullopt);
}

TEST(StateValuesTest, MultiZonePresence) {
  // Four 16-bit numbers come first (X, Y, Z and the zone count), then pairs of zone and status.
  // Here the pairs are zone 2 with 1, and zone 3 with 0xFFFC, which reads as "not updated".
  auto v = KVXStatePresenceMultilZone::fromValueBytes(bytes("00 03 00 02 00 01 00 04 00 02 00 01 00 03 FF FC"));
  EXPECT_EQ(v->numberZoneMatrixX, 3);
  EXPECT_EQ(v->numberZoneMatrixY, 2);
  EXPECT_EQ(v->numberZoneMatrixZ, 1);
  EXPECT_EQ(v->numberZoneMatrixIndex, 4);
  const std::vector<KVXPresenceZoneStatusValue> expected{{2, Status::presence(1)}, {3, Status::notUpdate()}};
  EXPECT_EQ(v->zoneStatus, expected);

  // Zone 0 addresses every zone and replaces what came before; later bytes are ignored.
  auto all =
      KVXStatePresenceMultilZone::fromValueBytes(bytes("00 02 00 02 00 00 00 04 00 01 00 05 00 00 00 00 00 02 00 01"));
  // Must stop the test on a wrong size, because the loop indexes four entries. Zones count from 1,
  // so zone z sits at z - 1.
  ASSERT_EQ(all->zoneStatus.size(), 4U);
  for (std::int64_t z = 1; z <= 4; ++z) {
    EXPECT_EQ(all->zoneStatus[z - 1], (KVXPresenceZoneStatusValue{z, Status::nonPresence()}));
  }

  // A zone count far beyond any sensor expands to at most 256 entries.
  auto huge = KVXStatePresenceMultilZone::fromValueBytes(bytes("00 02 00 02 00 00 FF FF 00 00 00 01"));
  // The cap applies to the list only; the count field keeps the number as received.
  EXPECT_EQ(huge->numberZoneMatrixIndex, 65535);
  ASSERT_EQ(huge->zoneStatus.size(), 256U);
  EXPECT_EQ(huge->zoneStatus.back(), (KVXPresenceZoneStatusValue{256, Status::presence(1)}));

  auto sizesOnly = KVXStatePresenceMultilZone::fromValueBytes(bytes("00 03 00 02 00 01 00 04"));
  EXPECT_EQ(sizesOnly->numberZoneMatrixIndex, 4);
  EXPECT_TRUE(sizesOnly->zoneStatus.empty());

  // With a zone count of 0, the pair that follows (zone 1, status 1) is not listed.
  auto noCount = KVXStatePresenceMultilZone::fromValueBytes(bytes("00 03 00 02 00 01 00 00 00 01 00 01"));
  EXPECT_TRUE(noCount->zoneStatus.empty());

  // Zone 3 has only half a status, so its pair is dropped while the complete pair before it stays.
  auto tail = KVXStatePresenceMultilZone::fromValueBytes(bytes("00 03 00 02 00 01 00 04 00 02 00 07 00 03 FF"));
  EXPECT_EQ(tail->zoneStatus, (std::vector<KVXPresenceZoneStatusValue>{{2, Status::presence(7)}}));

  const KVXStatePresenceMultilZone defaults;
  EXPECT_EQ(defaults.numberZoneMatrixX, 1);
  EXPECT_EQ(defaults.numberZoneMatrixY, 1);
  EXPECT_EQ(defaults.numberZoneMatrixZ, 0);
}

TEST(StateValuesTest, TouchAndButtonLockSettings) {
  struct Case {
    bool enable;
    std::int64_t time;
    std::string touchBlock;
    std::string buttonBlock;
  };
  // The two classes encode the same inputs differently. Enabled is FF FF for touch but 00 00 for
  // the button. Disabled depends on the time: with 30 it is 00 01 for touch and FF FC for the
  // button, with 0 it is 00 00 and 00 01. The second byte counts the bytes after it, and the last
  // two hold the time, 30 being 00 1E.
  const Case cases[] = {
      {false, 30, "80 08 10 01 10 00 00 01 00 1E", "80 06 F2 00 FF FC 00 1E"},
      {false, 0, "80 08 10 01 10 00 00 00 00 00", "80 06 F2 00 00 01 00 00"},
      {true, 0, "80 08 10 01 10 00 FF FF 00 00", "80 06 F2 00 00 00 00 00"},
      {true, 65535, "80 08 10 01 10 00 FF FF FF FF", "80 06 F2 00 00 00 FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.touchBlock);
    auto touch = KVXDeviceTouchSetting::make(c.enable, c.time);
    ASSERT_NE(touch, nullptr);
    EXPECT_EQ(hex(touch->blockData), hex(bytes(c.touchBlock)));
    EXPECT_EQ(touch->isEnableTouch, c.enable);
    EXPECT_EQ(touch->lockTouchTime, c.time);
    auto button = KVXDeviceSettingLockButton::make(c.enable, c.time);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(hex(button->blockData), hex(bytes(c.buttonBlock)));

    // Each reader inverts its own writer (value bytes follow the 2-byte code).
    const auto touchValue = std::span(touch->blockData).subspan(4);
    auto touchBack = KVXDeviceTouchSetting::fromValueBytes(touchValue);
    EXPECT_EQ(touchBack->isEnableTouch, c.enable);
    EXPECT_EQ(touchBack->lockTouchTime, c.time);
    auto buttonBack = KVXDeviceSettingLockButton::fromValueBytes(std::span(button->blockData).subspan(4));
    EXPECT_EQ(buttonBack->isEnableTouch, c.enable);
    EXPECT_EQ(buttonBack->lockTouchTime, c.time);
  }
  // The time has to fit 16 bits: the table accepts 0 and 65535, and one step beyond either end
  // gives null, not a wrapped value.
  EXPECT_EQ(KVXDeviceTouchSetting::make(false, -1), nullptr);
  EXPECT_EQ(KVXDeviceSettingLockButton::make(false, 65536), nullptr);

  auto shortTouch = KVXDeviceTouchSetting::fromValueBytes(bytes("10 00 FF"));
  EXPECT_EQ(shortTouch->isEnableTouch, std::nullopt);
  // Fields are decoded one by one: the first two bytes are complete and give true, while the time
  // has one byte of two and stays unset.
  auto shortButton = KVXDeviceSettingLockButton::fromValueBytes(bytes("00 00 01"));
  EXPECT_EQ(shortButton->isEnableTouch, true);
  EXPECT_EQ(shortButton->lockTouchTime, std::nullopt);
}

TEST(StateValuesTest, ZoneSensitivity) {
  using S = KVXSensitiveValue;
  auto v = KVXSettingPresenceZoneSensitive::make({{1, S::high}, {std::nullopt, S::low}, {2, std::nullopt}});
  ASSERT_NE(v, nullptr);
  // The count covers the two entries that are written, not the one without an index.
  EXPECT_EQ(hex(v->blockData), hex(bytes("80 0C F2 10 00 02 00 01 00 03 00 02 00 02")));
  // The object keeps its input as given, including the entry that was not written. The zone count
  // is left unset by make and filled by the reader.
  EXPECT_EQ(v->zoneSensitiveValues.size(), 3U);
  EXPECT_EQ(v->numberZone, std::nullopt);

  auto back = KVXSettingPresenceZoneSensitive::fromValueBytes(std::span(v->blockData).subspan(4));
  EXPECT_EQ(back->numberZone, 2);
  // The round trip is not exact: zone 2 had no sensitivity, was written as 2, and comes back as
  // medium.
  EXPECT_EQ(back->zoneSensitiveValues, (std::vector<KVXSettingZoneSensitiveValue>{{1, S::high}, {2, S::medium}}));

  // 30 entries fill the 127-byte block to 124 bytes; 31 do not fit.
  std::vector<KVXSettingZoneSensitiveValue> thirty(30, {1, S::low});
  // Two code bytes, two count bytes and 30 times 4 make 124; one more entry makes 128. The
  // repeated index 1 shows that duplicates are accepted.
  EXPECT_NE(KVXSettingPresenceZoneSensitive::make(thirty), nullptr);
  thirty.push_back({31, S::low});
  EXPECT_EQ(KVXSettingPresenceZoneSensitive::make(thirty), nullptr);
  EXPECT_EQ(KVXSettingPresenceZoneSensitive::make({{65536, S::low}}), nullptr);
  EXPECT_EQ(KVXSettingPresenceZoneSensitive::make({{-1, S::low}}), nullptr);

  // Zone 1 carries the unknown value 9 and zone 4 has half a value. Both stay listed without a
  // sensitivity, unlike the cut pair in the presence reader, which is dropped.
  auto cut = KVXSettingPresenceZoneSensitive::fromValueBytes(bytes("00 03 00 01 00 09 00 02 00 03 00 04 00"));
  EXPECT_EQ(cut->numberZone, 3);
  EXPECT_EQ(cut->zoneSensitiveValues,
            (std::vector<KVXSettingZoneSensitiveValue>{{1, std::nullopt}, {2, S::high}, {4, std::nullopt}}));
  auto tooShort = KVXSettingPresenceZoneSensitive::fromValueBytes(bytes("00"));
  EXPECT_EQ(tooShort->numberZone, std::nullopt);
  EXPECT_TRUE(tooShort->zoneSensitiveValues.empty());
}

}  // namespace
