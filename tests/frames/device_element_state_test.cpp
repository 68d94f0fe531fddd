/*
 * Checks how a device element state is built from one block for eid and element and a list of
 * attribute value blocks. Each value block starts with a two-byte command code; the code selects a
 * class in makeValue, and the bytes after it become that object's data. Ids and values are read
 * independently, so an unusable id block does not cost the values. The device uuid is not in the
 * blocks: it is searched in the cached device list by eid.
 */
#include "dizodi/frames/device_element_state.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "dizodi/frames/command_values.h"
#include "dizodi/frames/state_values.h"
#include "dizodi/cache/data_manager.h"

#include "support/lookup_cache.h"
#include "support/test_bytes.h"

namespace {

using dizodi::test::bytes;

// Sets dataLength to the real number of bytes, because the state refuses a value block whose
// length differs. Tests that need a bad block spoil one field afterwards.
KVXBlockData block(KVXBlockDataType type, const std::string& data) {
  KVXBlockData b;
  b.type = type;
  b.dataBytes = bytes(data);
  b.dataLength = static_cast<std::int64_t>(b.dataBytes->size());
  return b;
}

KVXBlockData attr(const std::string& data) { return block(KVXBlockDataType::BLOCK_ATTR_VALUE, data); }

TEST(DeviceElementStateTest, FactoryBuildsTheClassOfEachType) {
  struct Case {
    KVXCommandType type;
    std::type_index cls;
  };
  // Several types share a class: EVENT_DOOR is read like OPEN_CLOSE, and brightness and kelvin,
  // alone or together, use one class. COLOR_HSV gives a plain value although a colour class exists
  // for sending, so a received colour is kept only as bytes.
  const Case cases[] = {
      {KVXCommandType::ONOFF, typeid(KVXValueOnOff)},
      {KVXCommandType::OPEN_CLOSE, typeid(KVXValueOpenClose)},
      {KVXCommandType::EVENT_DOOR, typeid(KVXValueOpenClose)},
      {KVXCommandType::LOCK_UNLOCK, typeid(KVXValueLockUnlock)},
      {KVXCommandType::BATTERY, typeid(KVXValueBattery)},
      {KVXCommandType::MODE, typeid(KVXAcModeSet)},
      {KVXCommandType::FAN_SPEED, typeid(KVXAcFanSet)},
      {KVXCommandType::TEMP_SET, typeid(KVXAcTempSet)},
      {KVXCommandType::BRIGHTNESS, typeid(KVXValueBrightnessKelvin)},
      {KVXCommandType::KELVIN, typeid(KVXValueBrightnessKelvin)},
      {KVXCommandType::BRIGHTNESS_KELVIN, typeid(KVXValueBrightnessKelvin)},
      {KVXCommandType::EVENT_TEMP_HUMID, typeid(KVXValueTempHum)},
      {KVXCommandType::EVENT_MOTION, typeid(KVXValueEventMotion)},
      {KVXCommandType::EVENT_LUX, typeid(KVXValueEventLux)},
      {KVXCommandType::EVENT_SMOKE, typeid(KVXStateSmokeEvent)},
      {KVXCommandType::SETTING_LOCK_BUTTON, typeid(KVXDeviceSettingLockButton)},
      {KVXCommandType::EVT_PRESENCE_SINGLE_ZONE, typeid(KVXStatePresenceSingleZone)},
      {KVXCommandType::EVT_PRESENCE_MUTIL_ZONE, typeid(KVXStatePresenceMultilZone)},
      {KVXCommandType::SETTING_PRESENCE_ZONE_SENSITVE, typeid(KVXSettingPresenceZoneSensitive)},
      // No class of their own: a plain value.
      {KVXCommandType::NONE, typeid(KVXCmdValue)},
      {KVXCommandType::EVENT_TEMP, typeid(KVXCmdValue)},
      {KVXCommandType::EVENT_HUMID, typeid(KVXCmdValue)},
      {KVXCommandType::TOUCH_SETTING, typeid(KVXCmdValue)},
      {KVXCommandType::COLOR_HSV, typeid(KVXCmdValue)},
  };
  const auto valueBytes = bytes("00 01");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(dizodi::caseName(c.type)));
    auto v = KVXDeviceElementState::makeValue(c.type, valueBytes);
    ASSERT_NE(v, nullptr);
    // typeid of the object gives its exact dynamic class. A dynamic cast would also succeed for a
    // derived class and miss a wrong choice.
    EXPECT_EQ(std::type_index(typeid(*v)), c.cls);
    EXPECT_EQ(v->blockData, valueBytes);
  }
  // Every other case gives a plain value.
  for (const auto& c : dizodi::allCases<KVXCommandType>()) {
    SCOPED_TRACE(std::string(dizodi::caseName(c.value)));
    // Plain is assumed unless the table above has a row for the type, so a type that gains a class
    // of its own fails here until a row is added.
    auto expected = std::type_index(typeid(KVXCmdValue));
    for (const auto& k : cases) {
      if (k.type == c.value) expected = k.cls;
    }
    auto v = KVXDeviceElementState::makeValue(c.value, valueBytes);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::type_index(typeid(*v)), expected);
  }
}

TEST(DeviceElementStateTest, ReadsIdsAndValuesInOrder) {
  // In the last block FF 38 is the signed number -200, in tenths of a degree -20.0, while 00 32 is
  // the humidity of 50 in whole units.
  const std::vector<KVXBlockData> values{
      attr("00 33 00 01"),        // EVENT_DOOR open
      attr("00 01 00 01"),        // ONOFF on
      attr("00 1C 01 2C"),        // BRIGHTNESS 300
      attr("12 34 AB CD"),        // unknown code
      attr("00 32 FF 38 00 32"),  // temperature -20.0, humidity 50
  };
  const KVXDeviceElementState state(block(KVXBlockDataType::BLOCK_EID_ELM, "00 2A 00 03"), values);
  EXPECT_EQ(state.eid, 42);
  EXPECT_EQ(state.element, 3);
  ASSERT_EQ(state.commandValues.size(), 5U);

  auto door = std::dynamic_pointer_cast<KVXValueOpenClose>(state.commandValues[0]);
  ASSERT_NE(door, nullptr);
  EXPECT_EQ(door->state, KVXOpenCloseValue::open);
  // The object takes the type of the received code, not the OPEN_CLOSE its class has by default.
  // This is how a door event stays distinct from an opener's state.
  EXPECT_EQ(door->type, KVXCommandType::EVENT_DOOR);

  auto on = std::dynamic_pointer_cast<KVXValueOnOff>(state.commandValues[1]);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->on, 1);

  auto brightness = std::dynamic_pointer_cast<KVXValueBrightnessKelvin>(state.commandValues[2]);
  ASSERT_NE(brightness, nullptr);
  // The shared class reads the two bytes according to the type: here they are brightness, and k
  // stays at 0.
  EXPECT_EQ(brightness->type, KVXCommandType::BRIGHTNESS);
  EXPECT_EQ(brightness->b, 300);
  EXPECT_EQ(brightness->bSig, -1);
  EXPECT_EQ(brightness->k, 0);

  // An unknown code does not end the list. It gives a value of type NONE that keeps the bytes
  // after the code, and the block behind it is still read.
  EXPECT_EQ(state.commandValues[3]->type, KVXCommandType::NONE);
  EXPECT_EQ(state.commandValues[3]->blockData, bytes("AB CD"));

  auto th = std::dynamic_pointer_cast<KVXValueTempHum>(state.commandValues[4]);
  ASSERT_NE(th, nullptr);
  EXPECT_DOUBLE_EQ(th->temperatureValue, -20.0);
  EXPECT_DOUBLE_EQ(th->humidityValue, 50.0);
}

TEST(DeviceElementStateTest, ValuesStopAtTheFirstBadBlock) {
  KVXBlockData noData = attr("00 01 00 01");
  noData.dataBytes.reset();
  KVXBlockData wrongLength = attr("00 01 00 01");
  wrongLength.dataLength = 5;
  KVXBlockData noLength = attr("00 01 00 01");
  noLength.dataLength.reset();
  // The three-byte case holds a full code and one value byte, which is still too short. The other
  // cases have good bytes but a type or length that is wrong or absent, or have lost the bytes.
  const struct {
    std::string name;
    KVXBlockData bad;
  } cases[] = {
      {"length 3", attr("00 01 01")},
      {"other type", block(KVXBlockDataType::BLOCK_ELMS, "00 01 00 01")},
      {"no type",
       [] {
         KVXBlockData b = attr("00 01 00 01");
         b.type.reset();
         return b;
       }()},
      {"no data", noData},
      {"length differs", wrongLength},
      {"no length", noLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad block stands between two good ones, so a size of 1 proves both rules: values read
    // before it are kept, and nothing after it is read. Skipping only the bad block would give 2.
    const std::vector<KVXBlockData> values{attr("00 01 00 00"), c.bad, attr("00 01 00 01")};
    const KVXDeviceElementState state(block(KVXBlockDataType::BLOCK_EID_ELM, "00 01 00 02"), values);
    EXPECT_EQ(state.commandValues.size(), 1U);
  }
}

TEST(DeviceElementStateTest, ElementIds) {
  const std::vector<KVXBlockData> values{attr("00 01 00 01")};
  // eid needs the first two bytes and element the next two. With three bytes eid is still set;
  // with one byte it is not.
  const KVXDeviceElementState three(block(KVXBlockDataType::BLOCK_EID_ELM, "00 2A 00"), values);
  EXPECT_EQ(three.eid, 42);
  EXPECT_EQ(three.element, std::nullopt);
  const KVXDeviceElementState one(block(KVXBlockDataType::BLOCK_EID_ELM, "2A"), values);
  EXPECT_EQ(one.eid, std::nullopt);
  // The type is checked before the bytes: these four would give 42 and 3 in a block of the right
  // type.
  const KVXDeviceElementState other(block(KVXBlockDataType::BLOCK_EID, "00 2A 00 03"), values);
  EXPECT_EQ(other.eid, std::nullopt);
  EXPECT_EQ(other.element, std::nullopt);
  EXPECT_EQ(other.commandValues.size(), 1U);  // values are still decoded
  KVXBlockData cut = block(KVXBlockDataType::BLOCK_EID_ELM, "00 2A 00 03");
  cut.dataBytes.reset();
  const KVXDeviceElementState noData(cut, values);
  EXPECT_EQ(noData.eid, std::nullopt);
}

TEST(DeviceElementStateTest, DeviceUuidFromTheCache) {
  dizodi::test::ScopedLookupCache lookup;
  KVXDevice noEid;
  noEid.uuid = "hub";
  KVXDevice first;
  first.uuid = "lamp-1";
  first.eid = 42;
  KVXDevice second;
  second.uuid = "lamp-2";
  second.eid = 42;
  // Order matters here. Two devices share eid 42 and the first must win; the device without eid
  // stands in front, where comparing two empty ids would find it.
  lookup->setAllDevices({noEid, first, second});

  KVXDeviceElementState state;
  state.eid = 42;
  EXPECT_EQ(state.deviceUUID(), "lamp-1");
  state.eid = 7;
  EXPECT_EQ(state.deviceUUID(), std::nullopt);
  // A state without eid names no device: the cached device without eid is
  // not taken for it.
  state.eid.reset();
  EXPECT_EQ(state.deviceUUID(), std::nullopt);
  state.eid = 42;

  // The same state now finds nothing, so the uuid is looked up on each call and not remembered.
  lookup->setAllDevices({});
  EXPECT_EQ(state.deviceUUID(), std::nullopt);
}

}  // namespace
