/*
 * Checks command values in both directions. The make functions turn numbers or enumeration cases
 * into a complete block with length and command code, and return null when a number does not fit
 * its 16-bit word. The fromValueBytes functions take only the value part, without length and code,
 * and fall back to a default when they cannot use the bytes. The colour tests add the conversion
 * from colour components to HSV and the integer views of the result.
 */
#include "dizodi/frames/command_values.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>

#include "dizodi/core/json.h"
#include "dizodi/frames/state_values.h"
#include "dizodi/records/ir/ir_remote_cmd_zip_data.h"

#include "support/test_bytes.h"

namespace {

using dizodi::test::bytes;
using dizodi::test::hex;

struct SendCase {
  std::string name;
  std::shared_ptr<KVXCmdValue> value;
  KVXCommandType type;
  std::string block;
};

TEST(CommandValuesTest, SendingValuesHoldOneAttributeValueBlock) {
  // The key becomes the value word of an ONOFF block, so 63 shows up as 00 3F in the learned row;
  // a record without a key sends 0.
  KVXIrRemoteCmdZipData learned;
  learned.key = 63;
  // A block is the byte 80, a length, the command code and the value words, high byte first. In
  // the b+k row 06 counts the bytes after it: code 00 1E, 500 as 01 F4 and 4000 as 0F A0. Hue is
  // sent in tenths of a degree, saturation and value per mille. make(0, 1, 255) takes saturation
  // from 0 to 1 but value from 0 to 255, and gives 0, 1000 and 1000, where 1000 is 03 E8.
  const SendCase cases[] = {
      {"on", KVXValueOnOff::make(1), KVXCommandType::ONOFF, "80 04 00 01 00 01"},
      {"off", KVXValueOnOff::make(0), KVXCommandType::ONOFF, "80 04 00 01 00 00"},
      {"on max", KVXValueOnOff::make(65535), KVXCommandType::ONOFF, "80 04 00 01 FF FF"},
      {"open", KVXValueOpenClose::make(KVXOpenCloseValue::open), KVXCommandType::OPEN_CLOSE, "80 06 00 02 00 01 00 00"},
      {"stop", KVXValueOpenClose::make(KVXOpenCloseValue::stop), KVXCommandType::OPEN_CLOSE, "80 06 00 02 00 02 00 00"},
      {"smoke", KVXStateSmokeEvent::make(true), KVXCommandType::EVENT_SMOKE, "80 04 00 37 00 01"},
      {"no smoke", KVXStateSmokeEvent::make(false), KVXCommandType::EVENT_SMOKE, "80 04 00 37 00 00"},
      {"ac temp", KVXAcTempSet::make(24), KVXCommandType::TEMP_SET, "80 04 00 14 00 18"},
      {"tv power", KVXIrTVRemoteCommand::make(KVXIrRemoteCmdType::POWER), KVXCommandType::IR_SE, "80 04 00 52 00 0A"},
      {"simulator", KVXValueSimulateRemoteDevice::make(KVXSimulatorRemoteCommandType::ALLAPP),
       KVXCommandType::SIMULATOR_REMOTE_SMART_TV, "80 04 01 4C 01 1C"},
      {"unlock", KVXValueLockUnlock::make(KVXLockUnlockValue::unlock), KVXCommandType::LOCK_UNLOCK,
       "80 06 00 03 00 01 00 00"},
      {"lock", KVXValueLockUnlock::make(KVXLockUnlockValue::lock), KVXCommandType::LOCK_UNLOCK,
       "80 06 00 03 00 00 00 00"},
      {"generic", KVXValueActGenericNumber::make(0x1234), KVXCommandType::ACT_GENERIC_ENUM, "80 04 FF 00 12 34"},
      {"learned", KVXIRLearnedModeControlMessage::make(learned), KVXCommandType::ONOFF, "80 04 00 01 00 3F"},
      {"learned no key", KVXIRLearnedModeControlMessage::make({}), KVXCommandType::ONOFF, "80 04 00 01 00 00"},
      {"run", KVXValueStartStop::make(KVXStartStopValue::runAction), KVXCommandType::START_STOP, "80 04 00 04 00 02"},
      {"mode", KVXAcModeSet::make(KVXIrAcModeType::AC_MODE_FAN), KVXCommandType::MODE, "80 04 00 11 00 04"},
      {"fan", KVXAcFanSet::make(KVXIrAcFanType::FAN_SPEED_DISABLE), KVXCommandType::FAN_SPEED, "80 04 00 13 00 07"},
      {"b+k", KVXValueBrightnessKelvin::make(500, 4000), KVXCommandType::BRIGHTNESS_KELVIN, "80 06 00 1E 01 F4 0F A0"},
      {"brightness", KVXValueBrightness::make(300), KVXCommandType::BRIGHTNESS, "80 04 00 1C 01 2C"},
      {"kelvin", KVXValueKelvin::make(2700), KVXCommandType::KELVIN, "80 04 00 1D 0A 8C"},
      {"red hsv", KVXHSVColor::make(0, 1, 255), KVXCommandType::COLOR_HSV, "80 08 00 1F 00 00 03 E8 03 E8"},
      {"red colour", KVXHSVColor::make(dizodi::ColorComponents{1, 0, 0, 1}), KVXCommandType::COLOR_HSV,
       "80 08 00 1F 00 00 03 E8 03 E8"},
      {"white colour", KVXHSVColor::make(dizodi::ColorComponents{1, 1, 1, 1}), KVXCommandType::COLOR_HSV,
       "80 08 00 1F 00 00 00 00 03 E8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused number gives a null pointer, so the test must end here before the next lines
    // dereference it.
    ASSERT_NE(c.value, nullptr);
    EXPECT_EQ(c.value->type, c.type);
    EXPECT_EQ(hex(c.value->blockData), hex(bytes(c.block)));
  }
}

TEST(CommandValuesTest, SendingValuesKeepTheirFields) {
  auto lock = KVXValueLockUnlock::make(KVXLockUnlockValue::lock);
  EXPECT_EQ(lock->isUnlock, 0);
  auto bk = KVXValueBrightnessKelvin::make(500, 4000);
  EXPECT_EQ(bk->b, 500);
  EXPECT_EQ(bk->k, 4000);
  EXPECT_EQ(bk->bSig, -1);
  auto tv = KVXIrTVRemoteCommand::make(KVXIrRemoteCmdType::VOL_UP);
  EXPECT_EQ(tv->cmd, KVXIrRemoteCmdType::VOL_UP);
  auto oc = KVXValueOpenClose::make(KVXOpenCloseValue::close);
  EXPECT_EQ(oc->state, KVXOpenCloseValue::close);

  // Setting a field later does not rebuild the bytes.
  auto on = KVXValueOnOff::make(1);
  on->on = 0;
  EXPECT_EQ(hex(on->blockData), "80 04 00 01 00 01");
}

// Only the make functions and the readers fill blockData. A default-constructed value knows its
// command type but has no bytes to send.
TEST(CommandValuesTest, DefaultValuesHaveTheirTypeAndNoBlock) {
  const KVXIrTVRemoteCommand tv;
  EXPECT_EQ(tv.cmd, KVXIrRemoteCmdType::HOME);
  EXPECT_EQ(tv.type, KVXCommandType::IR_SE);
  EXPECT_TRUE(tv.blockData.empty());
  const KVXValueSimulateRemoteDevice sim;
  EXPECT_EQ(sim.remote, KVXSimulatorRemoteCommandType::HOME);
  const KVXValueOpenClose oc;
  EXPECT_EQ(oc.state, KVXOpenCloseValue::stop);
  EXPECT_EQ(oc.type, KVXCommandType::OPEN_CLOSE);
  const KVXValueLockUnlock lock;
  EXPECT_EQ(lock.isUnlock, 1);
  const KVXCmdValue base;
  EXPECT_EQ(base.type, KVXCommandType::NONE);
  EXPECT_TRUE(base.blockData.empty());
}

// Each number must fit an unsigned 16-bit word, 0 to 65535. It is refused rather than cut down:
// 65536 would otherwise go out as 0 and -1 as 65535.
TEST(CommandValuesTest, NumbersWithoutASixteenBitFormAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  KVXIrRemoteCmdZipData badKey;
  badKey.key = 65536;
  EXPECT_EQ(KVXValueOnOff::make(-1), nullptr);
  EXPECT_EQ(KVXValueOnOff::make(65536), nullptr);
  EXPECT_EQ(KVXAcTempSet::make(-5), nullptr);
  EXPECT_EQ(KVXAcTempSet::make(std::numeric_limits<std::int64_t>::max()), nullptr);
  EXPECT_EQ(KVXValueActGenericNumber::make(70000), nullptr);
  EXPECT_EQ(KVXIRLearnedModeControlMessage::make(badKey), nullptr);
  // UNKNOW is what the mode and fan readers return for a number they do not know; it cannot be
  // sent back.
  EXPECT_EQ(KVXIrTVRemoteCommand::make(KVXIrRemoteCmdType::UNKNOW), nullptr);
  EXPECT_EQ(KVXAcModeSet::make(KVXIrAcModeType::UNKNOW), nullptr);
  EXPECT_EQ(KVXAcFanSet::make(KVXIrAcFanType::UNKNOW), nullptr);
  // One word out of range refuses the whole value, even when the other word is fine.
  EXPECT_EQ(KVXValueBrightnessKelvin::make(1000, -1), nullptr);
  EXPECT_EQ(KVXValueBrightnessKelvin::make(65536, 4000), nullptr);
  EXPECT_EQ(KVXValueBrightness::make(-1), nullptr);
  EXPECT_EQ(KVXValueKelvin::make(1 << 20), nullptr);
  EXPECT_EQ(KVXHSVColor::make(6554, 1, 255), nullptr);  // 65540 tenths of a degree
  // The check comes after scaling and truncation: -1 degree becomes -10 and is refused, while
  // -0.05 below becomes -0.5 and then 0.
  EXPECT_EQ(KVXHSVColor::make(-1, 1, 255), nullptr);
  EXPECT_EQ(KVXHSVColor::make(nan, 1, 255), nullptr);
  EXPECT_EQ(KVXHSVColor::make(0, inf, 255), nullptr);
  EXPECT_EQ(KVXHSVColor::make(dizodi::ColorComponents{100, 0, 0, 1}), nullptr);  // value 100000 per mille
  // Just inside the limits.
  EXPECT_NE(KVXHSVColor::make(6553.5, 0, 0), nullptr);
  EXPECT_NE(KVXHSVColor::make(-0.05, 0, 0), nullptr);  // truncates to 0
}

// A NaN component is handled differently from a NaN hue: make returns an object, but one without
// hsv and without a block. A non-null colour is therefore no proof that there are bytes to send.
TEST(CommandValuesTest, ColourWithoutComponentsStaysEmpty) {
  auto v = KVXHSVColor::make(dizodi::ColorComponents{std::nan(""), 0, 0, 1});
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->hsv.empty());
  EXPECT_TRUE(v->blockData.empty());
  EXPECT_EQ(v->type, KVXCommandType::COLOR_HSV);
}

TEST(CommandValuesTest, ColourConversion) {
  struct Case {
    dizodi::ColorComponents color;
    double h, s, v;
  };
  // Hue is in degrees, saturation and value are fractions. For magenta the maximum is red and g -
  // b is -1, which gives -60 degrees and, with 360 added, 300.
  const Case cases[] = {
      {{1, 0, 0, 1}, 0, 1, 1},
      {{0, 1, 0, 1}, 120, 1, 1},
      {{0, 0, 1, 1}, 240, 1, 1},
      {{1, 0, 1, 1}, 300, 1, 1},                // max is red, g - b negative: 360 added
      {{0.5, 0.5, 0.5, 1}, 0, 0, 127.0 / 255},  // grey: 0.5 x 255 truncates to 127
      {{1, 1, 1, 1}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    auto v = KVXHSVColor::make(c.color);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->hsv.size(), 3U);
    EXPECT_DOUBLE_EQ(v->hsv[0], c.h);
    EXPECT_DOUBLE_EQ(v->hsv[1], c.s);
    EXPECT_DOUBLE_EQ(v->hsv[2], c.v);
    ASSERT_EQ(v->hsvInBytes.size(), 3U);
    // The scaled numbers keep their fraction: the grey case has a value of 127 / 255 x 1000, about
    // 498.04.
    EXPECT_DOUBLE_EQ(v->hsvInBytes[0], c.h * 10);
    EXPECT_DOUBLE_EQ(v->hsvInBytes[2], c.v * 1000);
  }
}

// Indexes 0 to 2 give the numbers as they are sent, 3 to 5 give numbers on a scale up to 65535. A
// hue of 240 degrees becomes 240 / 360 x 65535 = 43690 at index 3. Other indexes give -1.
TEST(CommandValuesTest, HsvIntegerViews) {
  auto red = KVXHSVColor::make(0, 1, 255);
  EXPECT_EQ(red->getIntValue(0), 0);
  EXPECT_EQ(red->getIntValue(1), 1000);
  EXPECT_EQ(red->getIntValue(2), 1000);
  EXPECT_EQ(red->getIntValue(3), 0);
  EXPECT_EQ(red->getIntValue(4), 65535);
  EXPECT_EQ(red->getIntValue(5), 32767);
  EXPECT_EQ(red->getIntValue(6), -1);
  EXPECT_EQ(red->getIntValue(-1), -1);
  auto blue = KVXHSVColor::make(240, 0.5, 255);
  EXPECT_EQ(blue->getIntValue(3), 43690);
  const KVXHSVColor empty;
  // Without a colour the answer is 0 for each index tried, even for those that give -1 above.
  for (int i = -1; i < 8; ++i) EXPECT_EQ(empty.getIntValue(i), 0);
  KVXHSVColor huge;
  // Converting a double that is too large for the integer type is undefined in C++, so such a hue
  // has to give 0 instead.
  huge.hsv = {1e300, 0, 0};
  EXPECT_EQ(huge.getIntValue(0), 0);
}

struct ReadCase {
  std::string name;
  std::string valueBytes;
  std::int64_t expected;
};

// One byte is read as the number itself, 2C as 44. Three bytes give 0 and are not shortened to
// their first or last two.
TEST(CommandValuesTest, SixteenBitReadersTakeAtMostTwoBytes) {
  const ReadCase cases[] = {
      {"two bytes", "01 2C", 300}, {"one byte", "2C", 44}, {"none", "", 0}, {"three bytes", "00 01 2C", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = bytes(c.valueBytes);
    EXPECT_EQ(KVXValueOnOff::fromValueBytes(b)->on, c.expected);
    EXPECT_EQ(KVXAcTempSet::fromValueBytes(b)->temperature, c.expected);
    // A received value keeps just the value bytes in blockData, whereas make stores the whole
    // block there.
    EXPECT_EQ(KVXValueOnOff::fromValueBytes(b)->blockData, b);
  }
  auto temp = KVXAcTempSet::fromValueBytes(bytes("00 1A"));
  EXPECT_EQ(temp->temperature, 26);
  EXPECT_EQ(temp->type, KVXCommandType::TEMP_SET);
}

TEST(CommandValuesTest, ReceivedEnumeratedValues) {
  EXPECT_EQ(KVXValueOpenClose::fromValueBytes(bytes("00 01"))->state, KVXOpenCloseValue::open);
  EXPECT_EQ(KVXValueOpenClose::fromValueBytes(bytes("00 00 00 00"))->state, KVXOpenCloseValue::close);
  // A number without a case, or fewer than two bytes, counts as stop and not as a movement.
  EXPECT_EQ(KVXValueOpenClose::fromValueBytes(bytes("00 05"))->state, KVXOpenCloseValue::stop);
  EXPECT_EQ(KVXValueOpenClose::fromValueBytes(bytes("01"))->state, KVXOpenCloseValue::stop);

  EXPECT_EQ(KVXValueLockUnlock::fromValueBytes(bytes("00 00 00 00"))->isUnlock, 1);
  EXPECT_EQ(KVXValueLockUnlock::fromValueBytes(bytes("01"))->isUnlock, 1);
  EXPECT_EQ(KVXValueLockUnlock::fromValueBytes(bytes("00 00"))->isUnlock, 0);
  EXPECT_EQ(KVXValueLockUnlock::fromValueBytes(bytes(""))->isUnlock, 0);

  // Mode and fan accept one or two bytes; a longer value or a number without a case gives UNKNOW.
  EXPECT_EQ(KVXAcModeSet::fromValueBytes(bytes("02"))->mode, KVXIrAcModeType::AC_MODE_DRY);
  EXPECT_EQ(KVXAcModeSet::fromValueBytes(bytes("00 04"))->mode, KVXIrAcModeType::AC_MODE_FAN);
  EXPECT_EQ(KVXAcModeSet::fromValueBytes(bytes("00 05"))->mode, KVXIrAcModeType::UNKNOW);
  EXPECT_EQ(KVXAcModeSet::fromValueBytes(bytes("00 00 01"))->mode, KVXIrAcModeType::UNKNOW);
  EXPECT_EQ(KVXAcFanSet::fromValueBytes(bytes("00 07"))->fanSpeed, KVXIrAcFanType::FAN_SPEED_DISABLE);
  EXPECT_EQ(KVXAcFanSet::fromValueBytes(bytes("00 05"))->fanSpeed, KVXIrAcFanType::UNKNOW);
  EXPECT_EQ(KVXAcFanSet::fromValueBytes(bytes("00 06"))->fanSpeed, KVXIrAcFanType::UNKNOW);
}

TEST(CommandValuesTest, ReceivedBrightnessAndKelvin) {
  auto bk = KVXValueBrightnessKelvin::fromBrightnessKelvinBytes(bytes("01 F4 0F A0"));
  EXPECT_EQ(bk->b, 500);
  EXPECT_EQ(bk->k, 4000);
  EXPECT_EQ(bk->bSig, -1);
  // Words are read from the front and need both bytes: the lone 0F is dropped and k stays 0, while
  // b is still read.
  auto onlyB = KVXValueBrightnessKelvin::fromBrightnessKelvinBytes(bytes("01 F4 0F"));
  EXPECT_EQ(onlyB->b, 500);
  EXPECT_EQ(onlyB->k, 0);
  EXPECT_EQ(KVXValueBrightnessKelvin::fromBrightnessBytes(bytes("01 2C"))->b, 300);
  EXPECT_EQ(KVXValueBrightnessKelvin::fromKelvinBytes(bytes("0A 8C"))->k, 2700);
  EXPECT_EQ(KVXValueBrightnessKelvin::fromKelvinBytes(bytes("0A"))->k, 0);
  // Unlike the on/off reader, this one does not take a single byte as a number. Extra bytes are
  // ignored, as the FF in the last line shows.
  EXPECT_EQ(KVXValueBrightness::fromValueBytes(bytes("01"))->b, 0);
  EXPECT_EQ(KVXValueBrightness::fromValueBytes(bytes("01 2C"))->type, KVXCommandType::BRIGHTNESS);
  EXPECT_EQ(KVXValueKelvin::fromValueBytes(bytes("0F A0 FF"))->k, 4000);
}

TEST(CommandValuesTest, OpenEnumerationsHaveTheirRawValues) {
  EXPECT_EQ(dizodi::fromRawValue<KVXOpenCloseValue>(3), std::nullopt);
  // 284 is 0x011C, the value word 01 1C of the simulator row in the sending table.
  EXPECT_EQ(dizodi::fromRawValue<KVXSimulatorRemoteCommandType>(284), KVXSimulatorRemoteCommandType::ALLAPP);
  EXPECT_EQ(dizodi::fromRawValue<KVXSimulatorRemoteCommandType>(27), std::nullopt);
  EXPECT_EQ(dizodi::json::tryDecodeText<KVXSimulatorRemoteCommandType>("22"), KVXSimulatorRemoteCommandType::RIGH);
  EXPECT_EQ(dizodi::json::tryDecodeText<KVXSimulatorRemoteCommandType>("2"), std::nullopt);
  EXPECT_EQ(dizodi::rawValue(KVXIrRemoteCmdType::HOME), 26);
  EXPECT_EQ(dizodi::fromRawValue<KVXIrAcFanType>(5), std::nullopt);
}

}  // namespace
